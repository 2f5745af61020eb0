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
#include <variant>

#include "agent_reach/agent_door.hpp"
#include "agent_reach/own_servers.hpp"
#include "agent_reach/run_admissions.hpp"
#include "async/blocking.hpp"
#include "util/error.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

namespace {

async::Task<void> after(std::chrono::milliseconds limit) {
  async::asio::steady_timer timer(co_await async::asio::this_coro::executor, limit);
  co_await timer.async_wait(async::asio::use_awaitable);
}

// A probe needs nothing judged handed to its start: the bounds are all.
using ProbeAdmitted = Admitted<std::monostate, context::ProbeOutcome>;

ProbeAdmitted probe_refused(std::string why) {
  ProbeAdmitted refused;
  refused.answer = context::ProbeOutcome{
      .tools = std::nullopt, .failure = std::move(why), .not_started = std::nullopt};
  return refused;
}

// Which server, and as which kind of run, judged as the files define it
// now (admit_server). Blocking.
ProbeAdmitted probe_admission(const AgentReach& reach, const fs::path& cwd,
                              const context::McpProbeSpec& spec) {
  auto admitted = admit_server(reach, cwd, cwd, spec);
  // The person reads what a probe found, in their own words where they have them.
  if (admitted.refused) {
    return probe_refused(admitted.person_refusal.empty() ? std::move(*admitted.refused)
                                                         : std::move(admitted.person_refusal));
  }
  ProbeAdmitted out;
  out.run = std::move(admitted.run);
  return out;
}

async::Task<context::ProbeOutcome> probe_through_door(std::shared_ptr<const AgentReach> reach,
                                                      std::shared_ptr<EditFolderTurns> turns,
                                                      fs::path cwd, context::McpProbeSpec spec,
                                                      std::chrono::milliseconds limit,
                                                      context::ProbeStart start) {
  Door<std::monostate, context::ProbeOutcome> door;
  door.reach = reach;
  door.turns = std::move(turns);
  // The probe is best effort, and its limit covers its wait for its turn: a
  // server whose turn does not come in time lists nothing this time, and
  // the next build tries again.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  door.nobody_waits = [limit]() -> async::Task<std::string> {
    co_await after(limit);
    co_return fmt::format(
        "it did not get its turn of the edit folders within {} ms: a command of the agent's runs "
        "there",
        limit.count());
  };
  door.admit = [reach, spec = std::move(spec), cwd = std::move(cwd)] {
    return async::run_blocking([reach, spec, cwd] { return probe_admission(*reach, cwd, spec); });
  };
  door.start = [deadline, start = std::move(start)](
                   std::monostate,
                   platform::ChildBounds bounds) -> async::Task<Started<context::ProbeOutcome>> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto outcome = co_await start(std::move(bounds), std::max(left, std::chrono::milliseconds(0)));
    const bool failed = !outcome.tools;
    auto output = failed ? outcome.failure : std::string();
    co_return Started<context::ProbeOutcome>{
        std::move(outcome), {.failed = failed, .exit_code = {}, .output = std::move(output)}};
  };
  auto answer = co_await run_through_door(std::move(door));
  if (const auto& not_run = answer.not_run) {
    if (not_run->lasting) {
      co_return context::ProbeOutcome{
          .tools = std::nullopt, .failure = {}, .not_started = not_run->words};
    }
    co_return context::ProbeOutcome{
        .tools = std::nullopt, .failure = not_run->words, .not_started = std::nullopt};
  }
  if (answer.failure) {
    co_return context::ProbeOutcome{.tools = std::nullopt,
                                    .failure = util::error_chain_text(answer.failure),
                                    .not_started = std::nullopt};
  }
  // Why its bounds stopped it is its one line, in the person's words: they
  // read what a probe found.
  auto note =
      answer.person_note.empty() ? std::move(answer.agent_note) : std::move(answer.person_note);
  if (!note.empty()) {
    answer.result->failure = std::move(note);
    answer.result->slow = false;
  }
  co_return std::move(*answer.result);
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
