#include "agent_reach/agent_door.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "agent_reach/own_server_bounds.hpp"
#include "agent_reach/refusals/hook_bounds_note.hpp"
#include "agent_reach/refusals/kept_in_place_note.hpp"
#include "agent_reach/refusals/kept_out_filter.hpp"
#include "agent_reach/refusals/kept_out_path.hpp"
#include "agent_reach/refusals/python_user_install.hpp"
#include "agent_reach/rules/program_start.hpp"
#include "async/blocking.hpp"
#include "async/outcome.hpp"
#include "util/error.hpp"

namespace zembric::agent_reach {

namespace {

// Why the bounds stopped the run, as its row says who hears it.
struct Notes {
  std::vector<std::string> agent;
  std::string person;
  // The person's stands for the whole chat: said once in it.
  bool person_once = false;
};

// The bounds `run` would get with one more rule of the person's. Blocking
// when called; holds what it reads by reference.
BoundsWithRule bounds_with_rule(const AgentRun& run, const AgentReach& reach,
                                const RunAdmission& admitted) {
  return [&run, &reach, &admitted](const AllowlistRule& added) {
    const auto& row = run.protections();
    auto rules = reach.rules();
    rules.push_back(added);
    return AgentReach(std::move(rules), reach.places())
        .kernel_grants({}, row.named_files ? admitted.named : std::vector<std::filesystem::path>{},
                       row.edits);
  };
}

// What the person's chat calls what did not start: a server by its name.
std::string started_name(const RunAdmission& admitted) {
  if (!admitted.name.empty()) return fmt::format("MCP server '{}'", admitted.name);
  auto name = std::string(protections_of(admitted.kind).name);
  if (!name.empty() && name.front() >= 'a' && name.front() <= 'z') name.front() -= 'a' - 'A';
  return name;
}

// Blocking.
Notes explain(const AgentRun& run, const AgentReach& reach, const RunAdmission& admitted,
              const RunEnd& end) {
  Notes notes;
  if (!end.failed) return notes;
  // What it reached among what is hidden from it: the agent and the person
  // hear of the same folder, whether it failed to start or at a call.
  if (run.bounds().hidden) {
    auto said = own_server_reach_note(reach, run.remembered(), admitted.name, end.output);
    const auto to = run.protections().note;
    if (said.empty()) return notes;
    if (to == NoteTo::agent || to == NoteTo::both) notes.agent.push_back(std::move(said.agent));
    if (to == NoteTo::person || to == NoteTo::both) notes.person = std::move(said.person);
    notes.person_once = true;
    return notes;
  }
  if (!run.bounds().confinement) return notes;
  // What its bounds let it reach, its own temporary folder included, and
  // what they would with one more rule of the person's.
  auto bounds = *run.bounds().confinement;
  if (run.bounds().own_folder) bounds.writable.push_back(run.bounds().own_folder->path());
  const auto with_rule = bounds_with_rule(run, reach, admitted);
  switch (run.kind()) {
    case RunKind::relayed_command: {
      // 126: found but refused; 127: not found. The shell says no more
      // than "Permission denied".
      if (end.exit_code == 126 || end.exit_code == 127) {
        if (const auto program = program_word(admitted.command)) {
          if (auto why =
                  run.kept_out_note(*program, admitted.path_variable, admitted.search, with_rule);
              !why.empty()) {
            notes.agent.push_back(std::move(why));
          }
        }
      }
      // Its relative paths are left out: where its line of shell had gone
      // when it printed one is not known.
      auto kept = paths_kept_out(end.output, bounds, reach.places(), with_rule);
      mark_user_installs(kept, admitted.command, reach.places());
      if (auto note = kept_out_paths_note(kept, "this command"); !note.empty()) {
        notes.agent.push_back(std::move(note));
      }
      notes.person = kept_out_paths_notice(kept, "The agent's command", reach.places());
      // Run where it was told, or where the daemon runs.
      std::error_code unknown;
      const auto folder =
          admitted.folder.empty() ? std::filesystem::current_path(unknown) : admitted.folder;
      // A name not there yet is refused being made where no namespace
      // binds the others: it is told of as they are.
      auto kept_places = bounds.kept;
      kept_places.insert(kept_places.end(), bounds.kept_not_there.begin(),
                         bounds.kept_not_there.end());
      if (auto note = kept_in_place_note(end.output, kept_places, folder); !note.empty()) {
        notes.agent.push_back(std::move(note));
      }
      // git's filters say no more than Python does: that a module is
      // missing. Which filter, and where its module lies, is the
      // repository configuration's to say.
      auto filters = kept_out_filter_notes(run.content_programs(), end.output, bounds,
                                           reach.places(), with_rule);
      for (auto& note : filters.agent) notes.agent.push_back(std::move(note));
      if (notes.person.empty()) notes.person = std::move(filters.person);
      break;
    }
    case RunKind::person_hook:
    case RunKind::project_hook:
      notes.person = hook_bounds_note(bounds, reach.places(), admitted.command, admitted.folder,
                                      end.output, admitted.path_variable, with_rule);
      break;
    case RunKind::person_server:
    case RunKind::project_server: {
      // Its program was looked for before it started; what that program
      // loads is known only from what it says when it cannot (node:
      // "Cannot find module"). A rule is offered only if with it the
      // program, as found, starts.
      auto kept = paths_kept_out(end.output, bounds, reach.places(), with_rule, 1);
      const auto candidates = path_candidates(admitted.command, admitted.path_variable);
      const auto program = std::find_if(candidates.begin(), candidates.end(),
                                        [](const auto& path) { return is_executable_file(path); });
      for (auto& path : kept) {
        keep_allows(path, [&](const std::string& allow) {
          const auto& kind = allow.starts_with("/allow read ") ? kReadPathRule : kEditPathRule;
          return program != candidates.end() &&
                 starts_within(*program, admitted.path_variable,
                               with_rule({kind, path.granted.string()}),
                               reach.places().home.resolved);
        });
      }
      if (auto note = kept_out_paths_note(kept, "this server"); !note.empty()) {
        notes.agent.push_back(std::move(note));
      }
      notes.person = kept_out_paths_notice(kept, started_name(admitted), reach.places());
      break;
    }
  }
  const auto to = run.protections().note;
  if (to != NoteTo::agent && to != NoteTo::both) notes.agent.clear();
  if (to != NoteTo::person && to != NoteTo::both) notes.person.clear();
  return notes;
}

// The turn of what runs in the edit folders of `reach`: set, or why nobody
// waits any more before it comes.
async::Task<std::variant<EditFolderTurns::Turn, std::string>> take_turn(
    std::shared_ptr<const AgentReach> reach, std::shared_ptr<EditFolderTurns> turns,
    std::function<async::Task<std::string>()> nobody_waits) {
  using namespace async::asio::experimental::awaitable_operators;
  if (!turns) co_return EditFolderTurns::Turn{};
  auto folders = reach->edit_folders();
  if (!nobody_waits) co_return co_await turns->take(std::move(folders));
  co_return co_await (turns->take(std::move(folders)) || nobody_waits());
}

std::string not_run_words(RunKind kind, std::string_view why) {
  return fmt::format("{} did not run: {}", protections_of(kind).name, why);
}

void tell(const DoorSetting& steps, std::string notice) {
  if (!notice.empty() && steps.tell_person) steps.tell_person(std::move(notice));
}

// The judgement: the person's command rules refuse its command line before
// it waits for any turn, as what the edit folders hold does not change them.
async::Task<std::optional<NotRun>> refused_by_rules(const DoorSteps& steps) {
  const auto& ruled = steps.ruled_command;
  if (!ruled || steps.reach->admits_command(ruled->line)) co_return std::nullopt;
  std::optional<HookMadeCommand> made;
  if (ruled->made_by_hook) made = co_await ruled->made_by_hook();
  auto refusal = command_refusal(steps.reach->rules(), ruled->line, made);
  if (!refusal) co_return std::nullopt;
  tell(steps, std::move(refusal->person));
  co_return NotRun{
      .reason = NotRunReason::not_granted, .words = std::move(refusal->agent), .lasting = true};
}

// The turn: nobody waited for it any more before it came.
std::optional<NotRun> turn_not_taken(const std::variant<EditFolderTurns::Turn, std::string>& turn) {
  const auto* why = std::get_if<std::string>(&turn);
  if (!why) return std::nullopt;
  return NotRun{.reason = NotRunReason::nobody_waits, .words = *why, .lasting = false};
}

// The bounds, prepared for what was admitted, or why they could not be.
async::Task<std::variant<std::shared_ptr<AgentRun>, NotRun>> prepare_bounds(
    const DoorSteps& steps, const RunAdmission& admitted) {
  auto prepared = co_await async::capture(
      async::run_blocking([reach = steps.reach, admitted, memory = steps.guard_memory] {
        // Before its bounds are made from what is there.
        make_launcher_cache(admitted.launcher_cache);
        return std::make_shared<AgentRun>(AgentRun::prepare(
            *reach, admitted.kind, admitted.named, admitted.output, memory, admitted.remembered));
      }));
  if (prepared) co_return std::move(*prepared);
  if (async::is_cancellation(prepared.error())) std::rethrow_exception(prepared.error());
  co_return NotRun{
      .reason = NotRunReason::not_prepared,
      .words = not_run_words(admitted.kind, "its bounds could not be prepared: " +
                                                util::error_chain_text(prepared.error())),
      .lasting = false};
}

// The bounds would not hold: the guard cannot watch all the edit folders,
// or the supervisor lies where the agent may write. The person is told how.
std::optional<NotRun> bounds_not_held(const DoorSteps& steps, const AgentRun& run, RunKind kind) {
  auto notice = run.not_run_notice();
  if (notice.empty()) return std::nullopt;
  const bool exposed = run.supervisor_exposed();
  tell(steps, std::move(notice));
  return NotRun{
      .reason = exposed ? NotRunReason::supervisor_exposed : NotRunReason::unwatched,
      .words = not_run_words(
          kind, exposed ? "the program that starts it lies in a folder the user's rules let the "
                          "agent write; the user was told how to move it"
                        : "the folders granted to edit hold more folders than the guard that puts "
                          "back git's and the project's settings can watch; the user was told"),
      .lasting = true};
}

// Its row looks for its program first, and its bounds keep that out: it
// never starts, and what preparing it changed is put back into `restored`.
async::Task<std::optional<NotRun>> program_kept_out(const DoorSteps& steps,
                                                    std::shared_ptr<AgentRun> run,
                                                    const RunAdmission& admitted,
                                                    CommandFileSnapshot::Restored& restored) {
  if (!run->protections().program_first) co_return std::nullopt;
  auto why = co_await async::run_blocking([run, reach = steps.reach, admitted] {
    return run->kept_out_notes(admitted.command, admitted.path_variable, admitted.search,
                               bounds_with_rule(*run, *reach, admitted));
  });
  if (why.empty()) co_return std::nullopt;
  restored = co_await async::run_blocking([run] { return run->finish(); });
  // The person hears it too: only they can let it start, and the agent
  // may not pass it on.
  if (!why.person.empty()) {
    tell(steps, fmt::format("{} could not start: {}", started_name(admitted), why.person));
  }
  co_return NotRun{.reason = NotRunReason::program_kept_out,
                   .words = std::move(why.agent.empty() ? why.person : why.agent),
                   .lasting = true};
}

// The run, through the caller's own starter: how it ended, or why it could
// not start (in `failure`, its text as what it printed).
async::Task<RunEnd> run_within_bounds(const DoorSteps& steps, std::shared_ptr<AgentRun> run,
                                      std::exception_ptr& failure) {
  auto ended = co_await async::capture(steps.start(run->bounds()));
  if (ended) co_return std::move(*ended);
  if (async::is_cancellation(ended.error())) {
    // Cancelled (the chat ended, the daemon stops): the child has ended
    // with all it started, but what it changed is still put back before
    // the turn is let go. Here and now, since a cancelled coroutine cannot
    // wait for the blocking pool.
    run->finish();
    std::rethrow_exception(ended.error());
  }
  failure = ended.error();
  co_return RunEnd{
      .failed = true, .exit_code = std::nullopt, .output = util::error_chain_text(failure)};
}

// The put-back: once it has ended (or never started), what it changed is
// put back before anyone, the agent included, runs anything that reads it.
async::Task<CommandFileSnapshot::Restored> put_back(const DoorSteps& steps,
                                                    std::shared_ptr<AgentRun> run) {
  auto restored = co_await async::run_blocking([run] { return run->finish(); });
  tell(steps, run->person_notice(restored));
  co_return restored;
}

// The report: why its bounds stopped it, to whom its row says.
async::Task<void> report_end(const DoorSteps& steps, std::shared_ptr<AgentRun> run,
                             RunAdmission admitted, RunEnd end, DoorReport& report) {
  // A hook's output file that leads to another file is told instead of what
  // its bounds keep out: the hook failed on its own log, not on its bounds.
  auto output_notices =
      co_await async::run_blocking([run] { return run->output_files().notices(); });
  const bool told_of_output = !output_notices.empty();
  for (auto& notice : output_notices) tell(steps, std::move(notice));
  auto notes = co_await async::run_blocking(
      [run, reach = steps.reach, admitted = std::move(admitted), end = std::move(end)] {
        return explain(*run, *reach, admitted, end);
      });
  if (told_of_output) notes.person.clear();
  for (const auto& note : notes.agent) {
    report.agent_note += (report.agent_note.empty() ? "" : "; ") + note;
  }
  report.person_note = notes.person;
  if (notes.person_once && steps.tell_person_once && !notes.person.empty()) {
    steps.tell_person_once(std::move(notes.person));
  } else {
    tell(steps, std::move(notes.person));
  }
}

}  // namespace

async::Task<void> judge_in_turn(std::shared_ptr<const AgentReach> reach,
                                std::shared_ptr<EditFolderTurns> turns,
                                std::function<async::Task<void>()> judge) {
  const auto turn = co_await take_turn(std::move(reach), std::move(turns), {});
  co_await judge();
}

async::Task<DoorReport> pass_door(DoorSteps steps) {
  DoorReport report;
  report.not_run = co_await refused_by_rules(steps);
  if (report.not_run) co_return report;
  // Held until what it changed is put back, and waited for only while
  // someone waits for its answer.
  const auto turn = co_await take_turn(steps.reach, steps.turns, steps.nobody_waits);
  report.not_run = turn_not_taken(turn);
  if (report.not_run) co_return report;
  // Judged as no running command has left the edit folders: a change that a
  // put-back is about to undo never decides what runs.
  auto admitted = co_await steps.admit();
  if (!admitted) co_return report;
  auto prepared = co_await prepare_bounds(steps, *admitted);
  if (auto* not_prepared = std::get_if<NotRun>(&prepared)) {
    report.not_run = std::move(*not_prepared);
    co_return report;
  }
  const auto run = std::get<std::shared_ptr<AgentRun>>(std::move(prepared));
  report.not_run = bounds_not_held(steps, *run, admitted->kind);
  if (report.not_run) co_return report;
  report.not_run = co_await program_kept_out(steps, run, *admitted, report.restored);
  if (report.not_run) co_return report;
  auto end = co_await run_within_bounds(steps, run, report.failure);
  report.restored = co_await put_back(steps, run);
  co_await report_end(steps, run, std::move(*admitted), std::move(end), report);
  co_return report;
}

}  // namespace zembric::agent_reach
