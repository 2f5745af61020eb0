#include "agent_reach/server_probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "agent_reach/agent_door.hpp"
#include "agent_reach/command_confinement.hpp"
#include "agent_reach/own_servers.hpp"
#include "async/blocking.hpp"
#include "context/current_commands.hpp"
#include "context/mcp_discovery.hpp"
#include "util/error.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

namespace {

async::Task<void> after(std::chrono::milliseconds limit) {
  async::asio::steady_timer timer(co_await async::asio::this_coro::executor, limit);
  co_await timer.async_wait(async::asio::use_awaitable);
}

// What one server's probe carries between the door's steps.
struct ProbeRun {
  RunAdmission admitted;
  context::ProbeOutcome outcome;
};

// Whether `now` starts as the probed `spec` does.
bool same_start(const context::McpProbeSpec& spec, const mcp::LocalMcpServerSpec& now) {
  return now.command == spec.command && now.args == spec.args && now.env == spec.env &&
         (spec.placed_here || now.folder == spec.folder);
}

// Which server, and as which kind of run, judged as the files define it
// now: a project's server that changed since its bundle was built, or
// since it was trusted, does not start, nor does a person's own that would
// run what the agent may write. Blocking.
RunAdmission probe_admission(const AgentReach& reach, const fs::path& cwd,
                             const context::McpProbeSpec& spec) {
  const auto current = context::current_commands(cwd);
  RunAdmission refused;
  if (current.untrusted_servers.contains(spec.name)) {
    refused.refused = context::changed_since_trusted(fmt::format("MCP server '{}'", spec.name));
    return refused;
  }
  const auto now = mcp::find_local_stdio_server(current.servers, spec.name);
  if (!now || !same_start(spec, *now)) {
    refused.refused = fmt::format(
        "MCP server '{}' is no longer defined as it was when its bundle was built; it is not "
        "started",
        spec.name);
    return refused;
  }
  const bool project = current.project_servers.contains(spec.name);
  if (!project) {
    if (auto why = own_server_refusal(reach, spec, cwd); !why.empty()) {
      refused.refused = std::move(why);
      return refused;
    }
  }
  return server_admission(spec, project);
}

async::Task<context::ProbeOutcome> probe_through_door(std::shared_ptr<const AgentReach> reach,
                                                      std::shared_ptr<EditFolderTurns> turns,
                                                      fs::path cwd, context::McpProbeSpec spec,
                                                      std::chrono::milliseconds limit,
                                                      context::ProbeStart start) {
  auto probe = std::make_shared<ProbeRun>();
  AgentRunRequest door;
  door.reach = reach;
  door.turns = std::move(turns);
  // Its turn is taken as a project's server takes it; whether it is one is
  // judged under that turn.
  door.kind = RunKind::project_server;
  // The probe is best effort, and its limit covers its wait for its turn: a
  // server whose turn does not come in time lists nothing this time, and
  // the next build tries again.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  door.nobody_waits = [limit] { return after(limit); };
  door.admit = [probe, reach, spec, cwd = std::move(cwd)]() -> async::Task<RunAdmission> {
    probe->admitted = co_await async::run_blocking(
        [reach, spec, cwd] { return probe_admission(*reach, cwd, spec); });
    co_return probe->admitted;
  };
  door.start = [probe, deadline, start = std::move(start)](
                   std::shared_ptr<const AgentRun> run) -> async::Task<RunEnd> {
    // A server whose program its bounds keep out is not started at all: the
    // kernel's refusal would say no more than "Permission denied".
    auto why = co_await async::run_blocking([run, admitted = probe->admitted] {
      return run->kept_out_note(admitted.command, admitted.path_variable, admitted.search);
    });
    if (!why.empty()) {
      probe->outcome.not_started = std::move(why);
      co_return RunEnd{.failed = true, .exit_code = std::nullopt, .output = {}};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    probe->outcome = co_await start(run->bounds(), std::max(left, std::chrono::milliseconds(0)));
    co_return RunEnd{.failed = !probe->outcome.tools, .exit_code = std::nullopt, .output = {}};
  };
  const auto report = co_await run_through_door(std::move(door));
  using Ended = AgentRunReport::Ended;
  switch (report.ended) {
    case Ended::nobody_waits:
      co_return context::ProbeOutcome{
          .tools = std::nullopt,
          .failure = fmt::format(
              "it did not get its turn of the edit folders within {} ms: a command of the "
              "agent's runs there",
              limit.count()),
          .not_started = std::nullopt};
    case Ended::supervisor_exposed:
      co_return context::ProbeOutcome{
          .tools = std::nullopt,
          .failure = {},
          .not_started = "the program that starts it lies in a folder the agent may write"};
    case Ended::refused:
    case Ended::not_prepared:
    case Ended::unwatched:
      co_return context::ProbeOutcome{
          .tools = std::nullopt, .failure = report.why, .not_started = std::nullopt};
    case Ended::ran:
      break;
  }
  if (report.failure) {
    co_return context::ProbeOutcome{.tools = std::nullopt,
                                    .failure = util::error_chain_text(report.failure),
                                    .not_started = std::nullopt};
  }
  co_return std::move(probe->outcome);
}

}  // namespace

context::ServerProbesSource server_probes(std::shared_ptr<EditFolderTurns> turns) {
  return [turns](const fs::path& cwd, const protocol::ContextBundle&,
                 const context::McpServerDefinitions&) {
    auto reach = std::make_shared<const AgentReach>(local_rules(cwd.string()));
    context::ServerProbes probes;
    probes.own_folder = own_server_folder(reach->rules());
    probes.run = [reach, turns, cwd](context::McpProbeSpec spec, std::chrono::milliseconds limit,
                                     context::ProbeStart start) {
      return probe_through_door(reach, turns, cwd, std::move(spec), limit, std::move(start));
    };
    return probes;
  };
}

}  // namespace zembric::agent_reach
