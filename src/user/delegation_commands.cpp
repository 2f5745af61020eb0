#include "user/delegation_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent_reach/agent_door.hpp"
#include "agent_reach/command_confinement.hpp"
#include "agent_reach/kept_out_program.hpp"
#include "async/blocking.hpp"
#include "context/current_commands.hpp"
#include "log/log.hpp"
#include "mcp/hook_registry.hpp"
#include "user/log_target.hpp"
#include "util/error.hpp"

namespace zembric::user {

namespace {

std::filesystem::path delegation_folder(const UserDaemonState& state, const util::Uuid& id) {
  const auto cwd = state.tools.cwd(id);
  return cwd ? std::filesystem::path(*cwd) : state.envelope_sources.daemon_folder();
}

// The PreToolUse hook of the delegation's catalog that `request` names.
std::optional<protocol::HookEntry> offered_pre_tool_use(const mcp::HookRunRequest& request) {
  if (!request.delegation_hooks) return std::nullopt;
  for (const auto& entry : *request.delegation_hooks) {
    if (entry.hook_id.to_string() == request.hook_id && entry.event == "PreToolUse") return entry;
  }
  return std::nullopt;
}

std::string changed_hook_notice(const protocol::HookEntry& hook) {
  return fmt::format(
      "Your PreToolUse hook on '{}' changed or was removed since this message was sent: the "
      "agent's calls go on without it, and your next message brings the hooks your settings "
      "hold now.",
      hook.matcher);
}

// run_delegation_hook's run, telling through `shown` the hook it found
// defined on this machine.
async::Task<protocol::HookResultEnvelope> judged_hook_run(
    std::shared_ptr<UserDaemonState> state, util::Uuid id, mcp::HookRunRequest request,
    std::shared_ptr<const agent_reach::AgentReach> reach,
    std::shared_ptr<agent_reach::EditFolderTurns> turns,
    std::function<async::Task<void>()> nobody_waits,
    std::shared_ptr<std::optional<HookShown>> shown) {
  const auto folder = delegation_folder(*state, id);
  request.cwd = folder;
  // What the judgement found, the answer when it decided without a run, and
  // what the hook decided when it ran.
  struct Judged {
    mcp::HookRegistry registry;
    mcp::HookRunRequest request;
    std::optional<protocol::HookResultEnvelope> outcome;
    std::optional<mcp::HookVerdict> verdict;
  };
  // Asked only once the turn is let go: the person may take their time, and
  // every other run in these folders would wait for their answer.
  auto ask_person = std::move(request.ask_person);
  request.ask_person = nullptr;
  auto judged = std::make_shared<Judged>();
  judged->request = std::move(request);
  agent_reach::AgentRunRequest door;
  door.reach = reach;
  door.turns = std::move(turns);
  door.kind = agent_reach::RunKind::project_hook;
  door.nobody_waits = std::move(nobody_waits);
  // Judged under the turn: a running command's change to the project's
  // files is put back only when it ends, and a hook judged meanwhile would
  // be refused as changed since it was trusted.
  door.admit = [state, id, folder, judged, shown]() -> async::Task<agent_reach::RunAdmission> {
    auto& request = judged->request;
    struct Found {
      mcp::HookRegistry registry;
      context::CurrentCommands current;
    };
    auto found = co_await async::run_blocking([folder] {
      Found out{mcp::load_hook_registry(), context::current_commands(folder)};
      // A hook the user removed stays in the registry and may still be held
      // by the donor: it runs only while this machine's files define it.
      std::erase_if(out.registry.hooks,
                    [&](const auto& entry) { return !out.current.hooks.contains(entry.first); });
      return out;
    });
    agent_reach::RunAdmission admitted;
    // A hook the delegation was never offered is refused as such by its run.
    const bool offered = !request.delegation_hooks ||
                         std::any_of(request.delegation_hooks->begin(),
                                     request.delegation_hooks->end(), [&](const auto& entry) {
                                       return entry.hook_id.to_string() == request.hook_id;
                                     });
    if (offered && found.current.untrusted_hooks.contains(request.hook_id)) {
      ZLOG_WARN(kUserLogTarget, "project hook changed since it was trusted — not running it",
                {"delegation_id", id.to_string()}, {"hook_id", request.hook_id});
      judged->outcome = mcp::blocked_hook_outcome(context::changed_since_trusted("this hook"));
      admitted.refused = "changed since it was trusted";
      co_return admitted;
    }
    if (const auto place = found.current.hooks.find(request.hook_id);
        place != found.current.hooks.end()) {
      request.project_folder = place->second;
    }
    const auto registered = found.registry.hooks.find(request.hook_id);
    if (registered == found.registry.hooks.end()) {
      // The person changed or removed a hook that travelled: what their
      // settings hold now is not the hook the donor knows, and the one it
      // knows is no longer theirs. The call is not refused for it; their
      // next message brings the hooks they have now.
      if (const auto gone = offered_pre_tool_use(request);
          gone && !found.current.hooks.contains(request.hook_id)) {
        ZLOG_INFO(kUserLogTarget, "hook no longer defined on this machine — not holding the call",
                  {"delegation_id", id.to_string()}, {"hook_id", request.hook_id});
        state->delegations.add_notice_once(id, changed_hook_notice(*gone));
        judged->outcome =
            protocol::HookResultEnvelope{protocol::HookDecision::allow, std::nullopt, std::nullopt};
      } else {
        // Refused as not offered, or not registered: nothing starts.
        judged->outcome = co_await mcp::run_local_hook(std::move(found.registry), request);
      }
      admitted.refused = "not defined on this machine";
      co_return admitted;
    }
    const bool project = found.current.project_hooks.contains(request.hook_id);
    const auto place = request.project_folder.value_or(folder);
    const auto& command = registered->second.command;
    // A hook the delegation was never offered is the donor's mistake, not a
    // block of the person's hook.
    if (const auto file = found.current.hook_files.find(request.hook_id);
        offered && file != found.current.hook_files.end()) {
      *shown = HookShown{command, registered->second.matcher, file->second};
    }
    admitted = co_await async::run_blocking(
        [project, command, place] { return agent_reach::hook_admission(command, place, project); });
    judged->registry = std::move(found.registry);
    co_return admitted;
  };
  door.start =
      [judged](
          std::shared_ptr<const agent_reach::AgentRun> run) -> async::Task<agent_reach::RunEnd> {
    judged->request.bounds = run->bounds();
    judged->verdict =
        co_await mcp::hook_verdict(std::move(judged->registry), std::move(judged->request));
    const auto& result = judged->verdict->result;
    const bool blocked =
        result.decision == protocol::HookDecision::block && result.stderr_text.has_value();
    co_return agent_reach::RunEnd{blocked, std::nullopt, result.stderr_text.value_or("")};
  };
  door.tell_person = [state, id, hook_id = judged->request.hook_id](std::string note) {
    ZLOG_WARN(kUserLogTarget, "hook failed on what its bounds keep out",
              {"delegation_id", id.to_string()}, {"hook_id", hook_id});
    state->delegations.add_notice_once(id, std::move(note));
  };
  const auto hook_id = judged->request.hook_id;
  const auto report = co_await agent_reach::run_through_door(std::move(door));
  using Ended = agent_reach::AgentRunReport::Ended;
  switch (report.ended) {
    case Ended::refused:
      co_return *judged->outcome;
    case Ended::not_prepared:
      co_return mcp::blocked_hook_outcome("hook subprocess error", report.why);
    case Ended::nobody_waits:
      co_return mcp::blocked_hook_outcome(
          "hook not run: nobody waits for the answer of the call it is about any more");
    case Ended::unwatched:
      co_return mcp::blocked_hook_outcome("hook not run", report.why);
    case Ended::supervisor_exposed:
      ZLOG_WARN(kUserLogTarget, "hook not run: the agent may write its supervisor",
                {"delegation_id", id.to_string()}, {"hook_id", hook_id});
      co_return mcp::blocked_hook_outcome(
          "hook not run: the program that starts it lies in a folder the agent may write");
    case Ended::ran:
      break;
  }
  if (report.restored.any()) {
    ZLOG_WARN(kUserLogTarget, "hook changed files that define commands; put back",
              {"delegation_id", id.to_string()}, {"hook_id", hook_id});
  }
  if (report.failure || !judged->verdict) {
    co_return mcp::blocked_hook_outcome("hook subprocess error",
                                        util::error_chain_text(report.failure));
  }
  co_return co_await mcp::settle_hook_verdict(std::move(*judged->verdict), std::move(ask_person));
}

}  // namespace

async::Task<DelegationHookRun> run_delegation_hook(
    std::shared_ptr<UserDaemonState> state, util::Uuid id, mcp::HookRunRequest request,
    std::shared_ptr<const agent_reach::AgentReach> reach,
    std::shared_ptr<agent_reach::EditFolderTurns> turns,
    std::function<async::Task<void>()> nobody_waits) {
  auto shown = std::make_shared<std::optional<HookShown>>();
  auto result = co_await judged_hook_run(std::move(state), id, std::move(request), std::move(reach),
                                         std::move(turns), std::move(nobody_waits), shown);
  co_return DelegationHookRun{std::move(result), std::move(*shown)};
}

async::Task<StartableServer> startable_server(std::shared_ptr<UserDaemonState> state, util::Uuid id,
                                              mcp::LocalMcpServerSpec travelled) {
  const auto folder = delegation_folder(*state, id);
  const auto current =
      co_await async::run_blocking([folder] { return context::current_commands(folder); });
  const auto now = mcp::find_local_stdio_server(current.servers, travelled.name);
  if (now == travelled) {
    const bool project = current.project_servers.contains(travelled.name);
    co_return StartableServer{std::move(travelled), project};
  }
  ZLOG_WARN(kUserLogTarget, "MCP server no longer defined as it travelled — not starting it",
            {"delegation_id", id.to_string()}, {"server", travelled.name});
  if (current.untrusted_servers.contains(travelled.name)) {
    throw util::Error(
        context::changed_since_trusted(fmt::format("MCP server '{}'", travelled.name)));
  }
  throw util::Error(fmt::format(
      "MCP server '{}' is no longer defined as it was in this machine's settings; it is not "
      "started",
      travelled.name));
}

}  // namespace zembric::user
