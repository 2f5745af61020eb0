#pragma once
// The one way in for everything that runs because the donor's agent acted
// (a relayed command, a hook about its call, a server its call starts, the
// probe that lists a server's tools): one coroutine takes its turn of the
// edit folders, judges what must be judged under that turn, prepares its
// bounds, starts it through the caller's own starter, puts back what it
// changed, explains from its row why its bounds stopped it, and returns one
// report. Callers only admit, start and map the report to their answer;
// none takes a turn or puts anything back itself, so no kind can judge,
// start or put back out of order.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_reach/agent_run.hpp"
#include "agent_reach/command_guard.hpp"
#include "agent_reach/edit_folder_turns.hpp"
#include "agent_reach/kept_out_program.hpp"
#include "agent_reach/reach.hpp"
#include "async/runtime.hpp"

namespace zembric::agent_reach {

// What is judged under the turn, before anything is prepared.
struct RunAdmission {
  // Set: it does not run, and this says why.
  std::optional<std::string> refused;
  RunKind kind = RunKind::relayed_command;
  // The files its definition names, and those its command line writes.
  std::vector<std::filesystem::path> named;
  std::vector<std::filesystem::path> output;
  // What it runs, for saying why its program could not start: a command
  // line, or a server's program. Where it runs, and the PATH it gets.
  std::string command;
  std::filesystem::path folder;
  std::string path_variable;
  PathSearch search = PathSearch::shell;
};

// What the starter says of the run once it has ended.
struct RunEnd {
  // Ended in failure: an exit other than 0, a hook's block, a server's error.
  bool failed = false;
  std::optional<std::int32_t> exit_code;
  // What it printed where a refusal shows (its errors first).
  std::string output;
};

struct AgentRunReport {
  enum class Ended {
    // It ran (or its starter failed: `failure`).
    ran,
    // Nobody waited for it any more before its turn came: nothing ran.
    nobody_waits,
    // Judged under its turn not to run: `why`.
    refused,
    // Its bounds could not be prepared: `why`.
    not_prepared,
    // The guard could not look through all of its edit folders: it did not
    // run, and the person was told (`why`).
    unwatched,
    // The supervisor lies where the agent may write: it did not run, and
    // the person was told (`why`).
    supervisor_exposed,
  };
  Ended ended = Ended::ran;
  std::string why;
  RunKind kind = RunKind::relayed_command;
  RunEnd end;
  // The starter's failure, when it threw.
  std::exception_ptr failure;
  CommandFileSnapshot::Restored restored;
  // Why its bounds stopped it, for the agent, when its row says the agent
  // hears it; the person's is told through `tell_person`.
  std::string agent_note;
};

struct AgentRunRequest {
  std::shared_ptr<const AgentReach> reach;
  // The turns it waits for; none: it takes none.
  std::shared_ptr<EditFolderTurns> turns;
  // The kind it takes its turn as; the admission names the kind it runs as.
  RunKind kind = RunKind::relayed_command;
  // Completes once nobody waits for its answer; none: someone always does.
  std::function<async::Task<void>()> nobody_waits;
  // Judged under the turn.
  std::function<async::Task<RunAdmission>()> admit;
  // What the guard kept of the edit folders before.
  std::shared_ptr<CommandGuardMemory> guard_memory;
  // Starts the child within the prepared run's bounds and waits for its end.
  std::function<async::Task<RunEnd>(std::shared_ptr<const AgentRun>)> start;
  // What the person hears at once (their repository not as it was, what
  // the bounds kept out); none: nobody.
  std::function<void(std::string)> tell_person;
};

// The one door. Fails only when cancelled.
async::Task<AgentRunReport> run_through_door(AgentRunRequest request);

// What decides which runs there will be, judged in a turn as a run's own
// admission is: `judge` is awaited once no running command can write the
// edit folders of `reach` (none among `turns`: at once), and the turn is let
// go when it returns. Nothing is prepared or started. Fails as `judge`
// does.
async::Task<void> judge_in_turn(std::shared_ptr<const AgentReach> reach,
                                std::shared_ptr<EditFolderTurns> turns,
                                std::function<async::Task<void>()> judge);

}  // namespace zembric::agent_reach
