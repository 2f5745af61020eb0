#include "agent_reach/agent_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "agent_reach/environment/agent_environment.hpp"
#include "agent_reach/git/filters.hpp"
#include "agent_reach/git/settings.hpp"
#include "agent_reach/own_server_bounds.hpp"
#include "agent_reach/refusals/kept_out_program.hpp"
#include "agent_reach/rules/kept_out.hpp"
#include "agent_reach/rules/program_start.hpp"
#include "agent_reach/rules/shell_confinement.hpp"
#include "agent_reach/supervisor_place.hpp"
#include "platform/child_environment.hpp"
#include "platform/confinement.hpp"
#include "platform/supervisor_program.hpp"
#include "util/error.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

AgentRun AgentRun::prepare(const AgentReach& reach, RunKind kind,
                           const std::vector<fs::path>& named, const std::vector<fs::path>& output,
                           std::shared_ptr<CommandGuardMemory> guard_memory,
                           AgentFolders remembered) {
  AgentRun run;
  run.kind_ = kind;
  run.remembered_ = std::move(remembered);
  const auto& row = protections_of(kind);
  const auto& supervisor = platform::supervisor_program();
  if (const auto folder = writable_folder_holding(reach, supervisor); !folder.empty()) {
    run.exposed_supervisor_ = exposed_supervisor_notice(supervisor, folder);
    return run;
  }
  if (row.edits) {
    run.snapshot_ = reach.guard(std::move(guard_memory));
    // It does not run: nothing more to prepare.
    if (!run.snapshot_->complete()) return run;
    run.stored_ = StoredEntriesGuard::take(run.snapshot_->kept_in_working_folders());
  }
  const auto daemon_environment = platform::ChildEnvironment{}.entries();
  run.bounds_.environment = agent_environment(daemon_environment);
  run.bounds_.ends_whole = true;
  // Without Landlock nothing is hidden: what its definition names decides
  // whose server it is.
  if (row.hidden && platform::kernel_landlock_abi() >= 1) {
    run.bounds_.hidden = own_server_hidden(reach, run.remembered_);
  }
  // Without Landlock on this kernel nothing is confined: the word rules are
  // all that bounds a command, as the person was told when granting it.
  if (!row.kernel_grants || !platform::kernel_confinement_available()) return run;
  auto confinement =
      reach.kernel_grants({}, row.named_files ? named : std::vector<fs::path>{}, row.edits);
  if (row.output_files) {
    run.output_files_ = HookOutputFiles::open(reach, output);
    for (auto& file : run.output_files_.writable()) {
      confinement.writable_files.push_back(std::move(file));
    }
  }
  // What its guard puts back afterwards is kept as it is while it runs:
  // the person's git, an editor's or a prompt's, runs between.
  if (run.snapshot_) {
    confinement.kept = run.snapshot_->kept_in_place();
    // Each name not there yet is judged where the calls by name are judged
    // anyway (no namespace of its own); with one, only where git would run
    // one made meanwhile, since judging every call by name costs each file
    // made a round trip. The rest is left to the put-back.
    if (platform::kernel_process_isolation() != platform::ProcessIsolation::own_namespaces ||
        run.snapshot_->git_loads_a_name_not_there()) {
      confinement.kept_not_there = run.snapshot_->kept_not_there();
    }
  }
  // The shell and the programs it starts then find the same program on
  // PATH: the one the bounds let run (rules/program_start.hpp).
  const auto path = inherited_path();
  if (auto within = path_within(path, confinement); within != path) {
    run.bounds_.environment["PATH"] = std::move(within);
  }
  run.bounds_.confinement = std::move(confinement);
  // Within the bounds, a filter that fails for what they keep from it
  // fails git's staging, not passes the file as it is.
  if (run.snapshot_) {
    const auto settings = run.snapshot_->repository_settings();
    add_git_settings(run.bounds_.environment, daemon_environment,
                     required_filter_settings(settings));
    run.content_programs_ = agent_reach::content_programs(settings);
  }
  if (row.own_temp_folder) {
    auto own = platform::OwnFolder::make("zembric-command-");
    std::ofstream(own->path() / "gitconfig") << confined_git_config(reach.places().home.written);
    run.bounds_.own_folder = std::move(own);
    run.bounds_.own_folder_variables = {{"TMPDIR", ""}, {"GIT_CONFIG_GLOBAL", "gitconfig"}};
  }
  return run;
}

CommandFileSnapshot::Restored AgentRun::finish() {
  // Where it could write: a repository on this machine it named as a
  // remote is judged by it. Unconfined, anywhere.
  WritableFolders writable;
  if (const auto& confinement = bounds_.confinement) {
    writable = confinement->writable;
    if (bounds_.own_folder) writable->push_back(bounds_.own_folder->path());
  }
  bounds_.own_folder.reset();
  if (!snapshot_) return {};
  auto restored = snapshot_->restore(writable);
  // The files are as they were: what git holds of them is judged by them.
  if (stored_) restored.stored = stored_->put_back();
  return restored;
}

std::string AgentRun::not_run_notice() const {
  if (supervisor_exposed()) return exposed_supervisor_;
  if (!snapshot_ || snapshot_->complete()) return {};
  return unwatched_notice(snapshot_->edit_folders());
}

std::string AgentRun::person_notice(const CommandFileSnapshot::Restored& restored) const {
  if (!protections().edits || !restored.tell_person()) return {};
  if (kind_ == RunKind::relayed_command) return restored_notice(restored);
  return restored_notice(restored, fmt::format("A call of the agent's to {}", protections().name));
}

KeptOutProgramNotes AgentRun::kept_out_notes(std::string_view program,
                                             std::string_view path_variable, PathSearch search,
                                             const BoundsWithRule& with_rule) const {
  const auto to = protections().note;
  if (to == NoteTo::nobody || !bounds_.confinement) return {};
  auto notes = kept_out_program_notes(program, path_variable, *bounds_.confinement,
                                      protections().name, search, with_rule, "its PATH");
  if (to != NoteTo::agent && to != NoteTo::both) notes.agent.clear();
  if (to != NoteTo::person && to != NoteTo::both) notes.person.clear();
  return notes;
}

std::string AgentRun::kept_out_note(std::string_view program, std::string_view path_variable,
                                    PathSearch search, const BoundsWithRule& with_rule) const {
  if (protections().note == NoteTo::nobody || !bounds_.confinement) return {};
  return kept_out_program_note(program, path_variable, *bounds_.confinement, protections().name,
                               search, with_rule);
}

}  // namespace zembric::agent_reach
