#include "agent_reach/reach.hpp"

#include <algorithm>

#include "agent_reach/git/repository_hooks.hpp"
#include "agent_reach/rules/rules_admit.hpp"
#include "agent_reach/rules/set_aside_grants.hpp"
#include "agent_reach/rules/shell_confinement.hpp"
#include "context/project_commands.hpp"

namespace zembric::agent_reach {
namespace {

namespace fs = std::filesystem;

// Whether git takes commands from where `target` lies: a repository's
// internals, on disk or made by the write, the hooks folder git names, or
// a file git reads as configuration, of the person or of the repository
// the file, the rule's folder or the chat's folder lies in.
KeptOut git_runs_from(const platform::SpelledPath& target, const std::vector<fs::path>& folders) {
  if (in_or_making_repository_internals(target.resolved)) return KeptOut::version_control;
  if (git_runs_as_hook(target)) return KeptOut::hooks_folder;
  if (git_reads_as_configuration(target, folders)) return KeptOut::version_control;
  return KeptOut::none;
}

}  // namespace

// In the order the person's messages name them: what holds the sign-in and
// trust, what a name alone marks as defining commands, home's unnamed
// hidden entries, then what git or the projects' commands say.
KeptOut AgentReach::kept_from_writing(const platform::SpelledPath& target,
                                      const AdmittedPath& admitted,
                                      const std::optional<std::string>& cwd,
                                      std::shared_ptr<CommandGuardMemory> memory) const {
  if (places_.in_product_folder(target)) return KeptOut::product_folder;
  for (const auto* form : {&target.resolved, &target.written}) {
    if (const auto kept = kept_out_by_name(*form); kept != KeptOut::none) return kept;
  }
  if (const auto kept = kept_out_by_place(target, folders_, kEditPathRule, places_);
      kept != KeptOut::none) {
    return kept;
  }
  std::vector<fs::path> starts{admitted.root};
  if (cwd) starts.emplace_back(*cwd);
  auto folders = starts;
  folders.push_back(target.resolved.parent_path());
  if (const auto kept = git_runs_from(target, folders); kept != KeptOut::none) return kept;
  if (context::names_project_command_file(target.resolved, starts)) {
    return KeptOut::trusted_command_file;
  }
  return guarded_after_commands(target, std::move(memory));
}

// What the guard puts back after a command, in any repository it finds in
// the edit folders however deep (a file a nested repository's
// configuration includes, there or not yet), no file tool writes: nothing
// would put back the tool's write. Judged by the guard's own look, from
// what the chat's guard kept of the edit folders and was told changed
// since, as a command's look is.
KeptOut AgentReach::guarded_after_commands(const platform::SpelledPath& target,
                                           std::shared_ptr<CommandGuardMemory> memory) const {
  const auto snapshot =
      CommandFileSnapshot::look(edit_folders(), {}, guard_bound_, std::move(memory));
  if (!snapshot.complete()) return KeptOut::past_guard_bound;
  return snapshot.guards(target) ? KeptOut::version_control : KeptOut::none;
}

AgentReach::AgentReach(std::vector<AllowlistRule> rules, ReachPlaces places)
    : AgentReach(JudgedRules::of(std::move(rules), std::move(places))) {}

AgentReach::AgentReach(const JudgedRules& judged) : places_(judged.places) {
  auto grants = grants_in_use(judged);
  rules_ = std::move(grants.used);
  set_aside_ = std::move(grants.set_aside);
  folders_ = std::move(grants.folders);
}

std::vector<fs::path> AgentReach::edit_folders() const {
  std::vector<fs::path> folders;
  for (const auto& rule : rules_) {
    if (rule.rule_type == kEditPathRule && !rule.rule_value.empty()) {
      folders.emplace_back(rule.rule_value);
    }
  }
  return folders;
}

bool AgentReach::admits_command(std::string_view command) const {
  return allowlist_allows(rules_, kBashPatternRule, command);
}

AgentReach::FileJudgement AgentReach::judge_read(const std::string& path) const {
  FileJudgement judged;
  const auto spelled = platform::spell_path(fs::path(path));
  judged.admitted = first_admitting(folders_, kReadPathRule, spelled);
  if (!judged.admitted) return judged;
  const auto kept = kept_out_by_place(spelled, folders_, kReadPathRule, places_);
  if (is_unreadable(kept)) judged.kept_out = kept;
  return judged;
}

AgentReach::FileJudgement AgentReach::judge_write(
    const std::string& path, const std::optional<std::string>& cwd,
    std::shared_ptr<CommandGuardMemory> memory) const {
  FileJudgement judged;
  const auto spelled = platform::spell_path(fs::path(path));
  judged.admitted = first_admitting(folders_, kEditPathRule, spelled);
  if (!judged.admitted) return judged;
  judged.kept_out = kept_from_writing(spelled, *judged.admitted, cwd, std::move(memory));
  return judged;
}

platform::Confinement AgentReach::kernel_grants(const fs::path& temp_folder,
                                                const std::vector<fs::path>& named,
                                                bool edits) const {
  return agent_reach::kernel_grants(folders_, places_, temp_folder, named, edits);
}

CommandFileSnapshot AgentReach::guard(std::shared_ptr<CommandGuardMemory> memory) const {
  const auto folders = edit_folders();
  return CommandFileSnapshot::take(folders, context::project_command_files(folders), guard_bound_,
                                   std::move(memory));
}

}  // namespace zembric::agent_reach
