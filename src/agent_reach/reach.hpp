#pragma once
// What the donor's agent may reach in one relayed call: one value, built
// once per call from the person's rules, from which the file tools'
// judgement, the kernel grants and the put-back guard all derive. Each rule's
// folder is spelled once; what stays out whatever the rules say is the one
// table of rules/kept_out.hpp.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_reach/guard/command_guard.hpp"
#include "agent_reach/rules/allowlist_rules.hpp"
#include "agent_reach/rules/kept_out.hpp"
#include "platform/confinement.hpp"

namespace zembric::agent_reach {

class AgentReach {
 public:
  // Blocking: a folder rule a link now stands on the path of is set aside
  // (rules/set_aside_grants.hpp), and the rest are reached as they are spelled.
  explicit AgentReach(std::vector<AllowlistRule> rules,
                      ReachPlaces places = ReachPlaces::of_this_machine());
  // The same from rules whose folders were judged before (a chat's, kept
  // while they stay as they were: reach_memory.hpp); each grant's path is
  // looked at for a link now all the same.
  explicit AgentReach(const JudgedRules& judged);

  // The rules in use.
  const std::vector<AllowlistRule>& rules() const { return rules_; }
  // The folder rules set aside for a link on their path.
  const std::vector<AllowlistRule>& set_aside() const { return set_aside_; }
  const ReachPlaces& places() const { return places_; }
  // The rules' folders as judged, made once with the reach.
  const std::vector<RuleFolder>& judged_folders() const { return folders_; }
  // The edit rules' folders as the rules spell them.
  std::vector<std::filesystem::path> edit_folders() const;
  bool admits_command(std::string_view command) const;

  struct FileJudgement {
    // The first rule's folder that holds the path, and the path, resolved;
    // none when no rule of the tool's kind holds it.
    std::optional<AdmittedPath> admitted;
    KeptOut kept_out = KeptOut::none;

    bool allowed() const { return admitted && kept_out == KeptOut::none; }
  };
  // `path` is absolute, as the tool's path joined onto the working folder.
  FileJudgement judge_read(const std::string& path) const;
  // Blocking: asks git where the repository's hooks are (kept per
  // repository), reads the definitions of the projects' commands found
  // from the admitting folder, from `cwd` and from the file's own folder,
  // and looks through the edit folders as the guard does before a command,
  // from what `memory` (the chat's, as guard() takes it) kept of them.
  FileJudgement judge_write(const std::string& path, const std::optional<std::string>& cwd,
                            std::shared_ptr<CommandGuardMemory> memory = nullptr) const;

  // The bounds of a relayed command (or of a hook or server run because the
  // agent acted, reading and running the files of `named` too; without
  // `edits`, reading the edit folders only).
  platform::Confinement kernel_grants(const std::filesystem::path& temp_folder,
                                      const std::vector<std::filesystem::path>& named = {},
                                      bool edits = true) const;

  // Blocking: what the guard keeps of the edit folders before a command
  // runs, from what `memory` kept of them (see CommandFileSnapshot::take).
  CommandFileSnapshot guard(std::shared_ptr<CommandGuardMemory> memory = nullptr) const;

  // How many folders of the edit folders the guard looks through
  // (kMaxGuardedFolders): a test lowers it to meet the bound with a few.
  AgentReach& with_guard_bound(std::size_t folders) {
    guard_bound_ = folders;
    return *this;
  }

 private:
  KeptOut kept_from_writing(const platform::SpelledPath& target, const AdmittedPath& admitted,
                            const std::optional<std::string>& cwd,
                            std::shared_ptr<CommandGuardMemory> memory) const;
  KeptOut guarded_after_commands(const platform::SpelledPath& target,
                                 std::shared_ptr<CommandGuardMemory> memory) const;

  std::vector<AllowlistRule> rules_;
  std::vector<AllowlistRule> set_aside_;
  ReachPlaces places_;
  std::vector<RuleFolder> folders_;
  std::size_t guard_bound_ = kMaxGuardedFolders;
};

}  // namespace zembric::agent_reach
