#pragma once
// What stays out of the donor's agent's reach whatever the rules say: the
// one table every enforcer (the read and write tools, the kernel grants and
// the put-back guard) takes its lists from.
//
// - The product folder: project trust, the MCP policy, the hook registry,
//   this machine's key and tokens. Never read, never written, even when a
//   rule names it.
// - Home's hidden entries: the files and folders directly in home whose
//   names begin with "." hold the user's settings, keys and sign-ins, and
//   much of what shells, editors and language tools run on their own. No
//   list of them can be complete, so none is reached unless a rule names
//   that entry, or a folder inside it, itself (as written and as its links
//   resolve: a visible name linked into a hidden entry names nothing). A
//   grant of home or a folder above it is a grant of home's visible entries.
// - Files and folders that define commands run here next (the MCP server
//   lists and agent settings of the model tools, the hook managers' lists),
//   version control internals with their configuration and hooks, the
//   files git's configuration includes wherever they lie (a tracked
//   `.gitconfig` that `include.path = ../.gitconfig` names), the hooks
//   folders git runs (the one git names for a repository, and the usual
//   `.husky` and `.githooks`), and the files a project's trusted commands
//   name. Read freely, but written by no file tool; the kernel cannot refuse
//   single files inside a folder a command may edit, so the guard puts back
//   what a command changed in them.
//
// Names are compared without regard to ASCII case, so a folder on a
// case-insensitive file system is covered too.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_reach/git/layout.hpp"
#include "agent_reach/rules/allowlist_rules.hpp"
#include "platform/reach_paths.hpp"

namespace zembric::agent_reach {

enum class KeptOut {
  none,
  product_folder,
  hidden_home_entry,
  command_file,
  version_control,
  hooks_folder,
  trusted_command_file,
  // Not known: the edit folders hold more than the guard looks through for
  // the files above, so any file there may be one.
  past_guard_bound,
};

// How the enforcers keep one row out.
struct KeptOutRow {
  KeptOut what;
  bool unreadable;  // the read tool and the kernel refuse reading it too
  bool guarded;     // the guard puts back what a relayed command changed in it
};

inline constexpr KeptOutRow kKeptOutRows[] = {
    {KeptOut::product_folder, true, false},    {KeptOut::hidden_home_entry, true, false},
    {KeptOut::command_file, false, true},      {KeptOut::version_control, false, true},
    {KeptOut::hooks_folder, false, true},      {KeptOut::trusted_command_file, false, true},
    {KeptOut::past_guard_bound, false, false},
};

constexpr const KeptOutRow* kept_out_row(KeptOut what) {
  for (const auto& row : kKeptOutRows) {
    if (row.what == what) return &row;
  }
  return nullptr;
}
// Whether no file tool and no kernel grant reads what `what` keeps out.
constexpr bool is_unreadable(KeptOut what) {
  const auto* row = kept_out_row(what);
  return row != nullptr && row->unreadable;
}
// Whether what `what` keeps out is read freely, and so changed by nothing
// that is not put back: a run that may not be guarded may not write it.
constexpr bool is_guarded(KeptOut what) {
  const auto* row = kept_out_row(what);
  return row != nullptr && row->guarded;
}

// A file that defines commands: `name` in a folder named `folder` (any
// folder when empty). One '*' in `name` stands for any text.
struct CommandFileName {
  std::string_view folder;
  std::string_view name;
};

// Names without a '*' are watched in a project's folder before they exist
// (one added there is taken away), so the settings files the model tools
// read are named beside the pattern that finds the rest.
inline constexpr CommandFileName kCommandFileNames[] = {
    {"", ".mcp.json"},
    {"", ".claude.json"},
    {".claude", "settings.json"},
    {".claude", "settings.local.json"},
    {".claude", "settings*.json"},
    {".claude", "mcp.json"},
    {".cursor", "mcp.json"},
    {".vscode", "mcp.json"},
    {".gemini", "settings.json"},
    {".hg", "hgrc"},
    // The hook managers' own lists of the commands git's hooks run.
    {"", ".pre-commit-config.yaml"},
    {"", "lefthook.yml"},
    {"", "lefthook.yaml"},
    {"", "lefthook-local.yml"},
    {"", "lefthook-local.yaml"},
    {"", ".lefthook.yml"},
    {"", ".lefthook.yaml"},
    {"", ".lefthook-local.yml"},
    {"", ".lefthook-local.yaml"},
};

// Folders whose every file is version control's internals: its
// configuration and hooks run commands at the next `git status` a shell
// prompt or an editor starts on its own.
inline constexpr std::string_view kVersionControlFolders[] = {kGitFolderName, ".hg", ".svn"};

// Hooks folders a repository's `core.hooksPath` usually names; git's own
// answer for each repository comes from `git_hooks_folder`.
inline constexpr std::string_view kHookFolders[] = {".husky", ".githooks"};

// Whether the file `name` in a folder named `folder` defines commands.
bool is_command_file_name(std::string_view folder, std::string_view name);

// Why a file of the guarded rows is kept from the agent, in the words the
// write tool refuses it with, and a command's write of it is told.
std::string defines_commands_words(std::string_view path);

// Which names of the path (as spelled) put it in a row of the table that
// names alone decide: command files, version control internals, the usual
// hooks folders. KeptOut::none when none.
KeptOut kept_out_by_name(const std::filesystem::path& path);

// This machine's home and product folders, each as written and resolved;
// empty when there is none.
struct ReachPlaces {
  platform::SpelledPath home;
  platform::SpelledPath product_folder;

  static ReachPlaces of_this_machine();

  // Whether `path` is the product folder or lies in it, by either form.
  bool in_product_folder(const platform::SpelledPath& path) const;
  // The hidden entry of home that `path` lies in (or is), by either form,
  // as written in that form; empty when none.
  std::filesystem::path hidden_entry_of(const platform::SpelledPath& path) const;

  friend bool operator==(const ReachPlaces&, const ReachPlaces&) = default;
};

// A rule's folder as judged: as the grant recorded it (both forms the same:
// its links are not followed again), and whether it names a hidden entry of
// home.
struct RuleFolder {
  RuleKind rule_type;
  platform::SpelledPath folder;
  bool names_hidden_entry = false;
};

// The folder of a read or edit rule as judged; none for a command rule or
// an empty value.
std::optional<RuleFolder> rule_folder(const AllowlistRule& rule, const ReachPlaces& places);

std::vector<RuleFolder> rule_folders(const std::vector<AllowlistRule>& rules,
                                     const ReachPlaces& places);

// A chat's rules with each one's folder judged beside `places`, one
// judgement per rule in the rules' order: made once while neither the
// rules nor the places change. What it judges is the text of each rule
// alone; where a link now stands on a grant's path is looked at apart,
// at each use (rules/set_aside_grants.hpp).
struct JudgedRules {
  std::vector<AllowlistRule> rules;
  std::vector<std::optional<RuleFolder>> folders;
  ReachPlaces places;

  static JudgedRules of(std::vector<AllowlistRule> rules, ReachPlaces places);
};

// The first rule of `rule_type` whose folder, as recorded, holds `path` as
// its links resolve.
std::optional<AdmittedPath> first_admitting(const std::vector<RuleFolder>& rules,
                                            const RuleKind& rule_type,
                                            const platform::SpelledPath& path);

// The product folder or an unnamed hidden entry of home, for `path` reached
// through rules of `rule_type`; KeptOut::none when neither. A hidden entry is
// reached only where a rule of that type naming it holds `path` in the same
// form.
KeptOut kept_out_by_place(const platform::SpelledPath& path, const std::vector<RuleFolder>& rules,
                          const RuleKind& rule_type, const ReachPlaces& places);

}  // namespace zembric::agent_reach
