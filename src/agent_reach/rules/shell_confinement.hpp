#pragma once
// The kernel confinement a relayed shell command runs under, made from the
// delegation's rules: it reads the system folders programs need, the read
// rules' and the edit rules' folders and its private temporary folder, and
// writes only beneath the edit rules' folders and that temporary folder. Of
// /dev it reaches the null, zero, full and random devices alone (and its own
// descriptors through /dev/fd and /dev/std*), never a terminal or /dev/shm.
// The network stays open: the kernel's confinement here cannot tell this
// machine's own services on loopback from any other address.
//
// What the table of what stays out (rules/kept_out.hpp) keeps from reading stays
// out here too, judged as the file tools judge it. A grant of a folder that
// holds home or the product folder is given entry by entry instead:
// from the granted folder down to home the entries beside the way, at home
// each visible entry. A hidden entry is reached only through a rule that
// names it or a folder inside it (never the product folder). Links among
// the entries so given are not followed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent_reach/rules/allowlist_rules.hpp"
#include "agent_reach/rules/kept_out.hpp"
#include "agent_reach/rules/program_start.hpp"
#include "platform/confinement.hpp"

namespace zembric::agent_reach {

// The kernel grants for rules of `rules` beside this machine's `places`,
// with `temp_folder` (none when empty) to write, and the folders that the
// files of `named` (as a command spells them) let it read and run, as
// rules/named_files.hpp judges them, as if a read rule named each.
// Without `edits` the edit rules' folders are read as read rules' are.
platform::Confinement kernel_grants(const std::vector<AllowlistRule>& rules,
                                    const ReachPlaces& places,
                                    const std::filesystem::path& temp_folder = {},
                                    const std::vector<std::filesystem::path>& named = {},
                                    bool edits = true);
// The same from the rules' folders as judged (rule_folders).
platform::Confinement kernel_grants(const std::vector<RuleFolder>& folders,
                                    const ReachPlaces& places,
                                    const std::filesystem::path& temp_folder,
                                    const std::vector<std::filesystem::path>& named, bool edits);

// How a confined command finds a program by its name, against how the
// person's own shell does. The shell takes the first match on PATH; when the
// confinement keeps that one out (a pyenv shim in home's hidden ~/.pyenv,
// say), its start is refused and the shell goes on along PATH, so the
// command runs a later match or does not start at all.
struct ProgramOnPath {
  std::filesystem::path first;  // the first match, as found; empty: none
  std::filesystem::path runs;   // the first match it may run; empty: none
  // Where `first` lies, for the rule that would let it start: the version
  // manager's root when it is one of its shims (`shim_root`), else the hidden
  // entry of home it lies in (links resolved), else its folder. Empty when
  // it runs, or lies in the product folder (`never`).
  std::filesystem::path folder;
  // `folder`, once the bounds with a read rule naming it were found to let
  // `first` start (rules/program_start.hpp); empty otherwise: no rule is known to.
  std::filesystem::path to_grant;
  std::filesystem::path shim_root;
  bool in_hidden_entry = false;
  // In the product folder: no rule may let it.
  bool never = false;

  bool kept_out() const { return !first.empty() && first != runs; }
};

// `program` is a name looked up on `path_variable`, or an absolute path.
// `with_rule` gives the bounds with one more rule, to check the rule that
// would let a kept-out `first` start; without it, `confinement` with the
// rule's folder readable stands for them.
ProgramOnPath find_program_on_path(std::string_view program, std::string_view path_variable,
                                   const platform::Confinement& confinement,
                                   const ReachPlaces& places, const BoundsWithRule& with_rule = {});

}  // namespace zembric::agent_reach
