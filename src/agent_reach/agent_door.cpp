#include "agent_reach/agent_door.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "agent_reach/hook_bounds_note.hpp"
#include "agent_reach/kept_out_path.hpp"
#include "async/blocking.hpp"
#include "util/error.hpp"

namespace zembric::agent_reach {

namespace {

// Why the bounds stopped the run, as its row says who hears it.
struct Notes {
  std::vector<std::string> agent;
  std::string person;
};

// Blocking.
Notes explain(const AgentRun& run, const AgentReach& reach, const RunAdmission& admitted,
              const RunEnd& end) {
  Notes notes;
  if (!end.failed || !run.bounds().confinement) return notes;
  // What its bounds let it reach, its own temporary folder included, and
  // what they would with one more rule of the person's.
  auto bounds = *run.bounds().confinement;
  if (run.bounds().own_folder) bounds.writable.push_back(run.bounds().own_folder->path());
  const auto& row = run.protections();
  const auto with_rule = [&](const AllowlistRule& added) {
    auto rules = reach.rules();
    rules.push_back(added);
    return AgentReach(std::move(rules), reach.places())
        .kernel_grants({}, row.named_files ? admitted.named : std::vector<std::filesystem::path>{},
                       row.edits);
  };
  switch (run.kind()) {
    case RunKind::relayed_command: {
      // 126: found but refused; 127: not found. The shell says no more
      // than "Permission denied".
      if (end.exit_code == 126 || end.exit_code == 127) {
        if (const auto program = program_word(admitted.command)) {
          if (auto why = run.kept_out_note(*program, admitted.path_variable, admitted.search);
              !why.empty()) {
            notes.agent.push_back(std::move(why));
          }
        }
      }
      // Its relative paths are left out: where its line of shell had gone
      // when it printed one is not known.
      const auto kept = paths_kept_out(end.output, bounds, reach.places(), with_rule);
      if (auto note = kept_out_paths_note(kept, "this command"); !note.empty()) {
        notes.agent.push_back(std::move(note));
      }
      notes.person = kept_out_paths_notice(kept, "The agent's command", reach.places());
      break;
    }
    case RunKind::person_hook:
    case RunKind::project_hook:
      notes.person = hook_bounds_note(bounds, reach.places(), admitted.command, admitted.folder,
                                      end.output, admitted.path_variable, with_rule);
      break;
    case RunKind::person_server:
    case RunKind::project_server:
      if (auto why = run.kept_out_note(admitted.command, admitted.path_variable, admitted.search);
          !why.empty()) {
        notes.agent.push_back(std::move(why));
      }
      break;
  }
  const auto to = run.protections().note;
  if (to != NoteTo::agent && to != NoteTo::both) notes.agent.clear();
  if (to != NoteTo::person && to != NoteTo::both) notes.person.clear();
  return notes;
}

bool aborted(const boost::system::system_error& error) {
  return error.code() == async::asio::error::operation_aborted;
}

// The turn of what runs as `kind` in the edit folders of `reach`; none when
// nobody waits any more before it comes.
async::Task<std::optional<EditFolderTurns::Turn>> take_turn(
    std::shared_ptr<const AgentReach> reach, std::shared_ptr<EditFolderTurns> turns, RunKind kind,
    std::function<async::Task<void>()> nobody_waits) {
  using namespace async::asio::experimental::awaitable_operators;
  if (!turns || !protections_of(kind).edit_folder_turn) co_return EditFolderTurns::Turn{};
  auto folders = reach->edit_folders();
  if (!nobody_waits) co_return co_await turns->take(std::move(folders));
  auto taken = co_await (turns->take(std::move(folders)) || nobody_waits());
  if (taken.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(taken));
}

}  // namespace

async::Task<void> judge_in_turn(std::shared_ptr<const AgentReach> reach,
                                std::shared_ptr<EditFolderTurns> turns,
                                std::function<async::Task<void>()> judge) {
  // Taken as a project's server takes it: what is judged decides what the
  // agent's runs will be.
  const auto turn =
      co_await take_turn(std::move(reach), std::move(turns), RunKind::project_server, {});
  co_await judge();
}

async::Task<AgentRunReport> run_through_door(AgentRunRequest request) {
  AgentRunReport report;
  report.kind = request.kind;
  const auto tell = [&](std::string notice) {
    if (!notice.empty() && request.tell_person) request.tell_person(std::move(notice));
  };

  // Held until what it changed is put back, and waited for only while
  // someone waits for its answer.
  const auto turn =
      co_await take_turn(request.reach, request.turns, request.kind, request.nobody_waits);
  if (!turn) {
    report.ended = AgentRunReport::Ended::nobody_waits;
    co_return report;
  }

  // Judged as no running command has left the edit folders: a change that a
  // put-back is about to undo never decides what runs.
  auto admitted = request.admit ? co_await request.admit() : RunAdmission{};
  report.kind = admitted.kind;
  if (admitted.refused) {
    report.ended = AgentRunReport::Ended::refused;
    report.why = std::move(*admitted.refused);
    co_return report;
  }

  std::shared_ptr<AgentRun> run;
  std::exception_ptr failure;
  try {
    run = co_await async::run_blocking(
        [reach = request.reach, admitted, memory = request.guard_memory] {
          return std::make_shared<AgentRun>(
              AgentRun::prepare(*reach, admitted.kind, admitted.named, admitted.output, memory));
        });
  } catch (const boost::system::system_error& error) {
    if (aborted(error)) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    report.ended = AgentRunReport::Ended::not_prepared;
    report.why = util::error_chain_text(failure);
    co_return report;
  }
  if (auto notice = run->not_run_notice(); !notice.empty()) {
    report.ended = run->supervisor_exposed() ? AgentRunReport::Ended::supervisor_exposed
                                             : AgentRunReport::Ended::unwatched;
    report.why = notice;
    tell(std::move(notice));
    co_return report;
  }

  try {
    report.end = co_await request.start(run);
  } catch (const boost::system::system_error& error) {
    if (!aborted(error)) {
      report.failure = std::current_exception();
    } else {
      // Cancelled (the chat ended, the daemon stops): the child has ended
      // with all it started, but what it changed is still put back before
      // the turn is let go. Here and now, since a cancelled coroutine
      // cannot wait for the blocking pool.
      run->finish();
      throw;
    }
  } catch (...) {
    report.failure = std::current_exception();
  }
  if (report.failure) report.end.failed = true;

  // It has ended (or never started): what it changed is put back before
  // anyone, the agent included, runs anything that reads it.
  report.restored = co_await async::run_blocking([run] { return run->finish(); });
  tell(run->person_notice(report.restored));

  // A hook's output file that leads to another file is told instead of what
  // its bounds keep out: the hook failed on its own log, not on its bounds.
  auto output_notices =
      co_await async::run_blocking([run] { return run->output_files().notices(); });
  const bool told_of_output = !output_notices.empty();
  for (auto& notice : output_notices) tell(std::move(notice));
  auto notes = co_await async::run_blocking(
      [run, reach = request.reach, admitted = std::move(admitted), end = report.end] {
        return explain(*run, *reach, admitted, end);
      });
  if (told_of_output) notes.person.clear();
  report.agent_note = [&] {
    std::string joined;
    for (const auto& note : notes.agent) joined += (joined.empty() ? "" : "; ") + note;
    return joined;
  }();
  tell(std::move(notes.person));
  co_return report;
}

}  // namespace zembric::agent_reach
