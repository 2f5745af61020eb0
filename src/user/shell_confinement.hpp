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
// The product folder and the entries directly in home whose names begin
// with "." (and all below them) stay out of reach whatever the rules. A
// grant of a folder that holds one of them is given entry by entry instead:
// from the granted folder down to home the entries beside the way, at home
// each visible entry. A hidden entry is reached only through a rule that
// names it or a folder inside it (never the product folder). Links among
// the entries so given are not followed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confinement.hpp"
#include "user/allowlist_rules.hpp"

namespace zembric::user {

struct ShellPlaces {
  std::filesystem::path home;            // empty: none to keep hidden
  std::filesystem::path product_folder;  // empty: none
  std::filesystem::path temp_folder;     // the command's own; empty: none
};

// This machine's home and product folder, with `temp_folder`.
ShellPlaces shell_places(std::filesystem::path temp_folder);

platform::Confinement shell_confinement(const std::vector<AllowlistRule>& rules,
                                        const ShellPlaces& places);

// How a confined command finds a program by its name, against how the
// person's own shell does. The shell takes the first match on PATH; when the
// confinement keeps that one out (a pyenv shim in home's hidden ~/.pyenv,
// say), its start is refused and the shell goes on along PATH, so the
// command runs a later match or does not start at all.
struct ProgramOnPath {
  std::filesystem::path first;  // the first match, as found; empty: none
  std::filesystem::path runs;   // the first match it may run; empty: none
  // What a read rule must name for `first` to run: the hidden entry of home
  // it lies in (links resolved), else its folder. Empty when it runs, or
  // when no rule can let it (the product folder).
  std::filesystem::path to_grant;
  bool in_hidden_entry = false;

  bool kept_out() const { return !first.empty() && first != runs; }
};

// `program` is a name looked up on `path_variable`, or an absolute path.
ProgramOnPath find_program_on_path(std::string_view program, std::string_view path_variable,
                                   const platform::Confinement& confinement,
                                   const ShellPlaces& places);

// git stops at a global configuration file it may not read, and home's
// ~/.gitconfig is out of reach: a confined command's git is given this file
// instead (GIT_CONFIG_GLOBAL), holding only the user's name and address from
// the user's global configuration, so that a commit still says who made it.
std::string git_identity_config(const std::filesystem::path& home);

}  // namespace zembric::user
