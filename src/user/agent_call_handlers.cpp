#include "user/agent_call_handlers.hpp"

#include <fmt/format.h>

#include <tuple>

#include "agent_reach/agent_door.hpp"
#include "agent_reach/agent_folders.hpp"
#include "agent_reach/environment/agent_environment.hpp"
#include "agent_reach/own_servers.hpp"
#include "agent_reach/reach_memory.hpp"
#include "agent_reach/refusals/kept_out_program.hpp"
#include "agent_reach/rules/set_aside_grants.hpp"
#include "agent_reach/run_admissions.hpp"
#include "async/blocking.hpp"
#include "async/context.hpp"
#include "context/context_selections.hpp"
#include "context/local_catalog.hpp"
#include "context/user_allowlist.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "mcp/hook_executor.hpp"
#include "mcp/hook_matcher.hpp"
#include "mcp/mcp_names.hpp"
#include "mcp/mcp_policy.hpp"
#include "platform/child_environment.hpp"
#include "platform/profile_folder.hpp"
#include "protocol/decision_vocabularies.hpp"
#include "protocol/question_waits.hpp"
#include "protocol/relayed_commands.hpp"
#include "protocol/session_key_sealer.hpp"
#include "user/delegation_commands.hpp"
#include "user/log_target.hpp"
#include "user/person_questions.hpp"
#include "user/question_words.hpp"
#include "user/service_calls.hpp"
#include "user/tool_helpers.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zembric::user {
namespace {

using Key = DelegationStore::Key;

// The donor waits for a hook's answer as long as this machine lets the hook
// run, and the person's question about it may take.
static_assert(std::chrono::milliseconds(mcp::kHookTimeoutCeilingMs) == protocol::kLongestHookRun);

Key require_session_key(const UserDaemonState& state, const util::Uuid& id, std::string_view kind) {
  auto key = state.delegations.session_key(id);
  if (!key) {
    throw util::Error(
        fmt::format("{} for delegation {} has no session key \u2014 handshake never completed?",
                    kind, id.to_string()));
  }
  return key;
}

template <class Payload, class Record>
async::Task<void> send_sealed(const relay::RelaySender& reply, const Key& key,
                              const util::Uuid& delegation_id, const util::Uuid& call_id,
                              const Record& record, std::string_view sending_context) {
  Payload payload;
  payload.delegation_id = delegation_id;
  payload.call_id = call_id;
  payload.encrypted_envelope = protocol::seal_record(record, protocol::SessionKeySealer(*key));
  payload.forwarded_at = util::now_utc();
  co_await async::with_context(std::string(sending_context),
                               relay::send_frame_to_relay(reply, protocol::Frame(payload)));
}

// The service's rules for the delegation: kept after the first fetch.
async::Task<std::vector<agent_reach::AllowlistRule>> service_rules(UserDaemonState& state,
                                                                   const util::Uuid& id) {
  if (auto kept = state.tools.service_rules(id)) co_return std::move(*kept);
  const auto response = co_await send_for_user(
      state.api_base_url, state.access_token(), http::Method::get,
      fmt::format("/delegations/{}/allowlist", id.to_string()), std::nullopt);
  if (!response.ok()) {
    throw util::Error(fmt::format("allowlist fetch failed: HTTP {}", response.status_text()));
  }
  auto rules = util::with_context("decoding allowlist response", [&] {
    return json::read_text<std::vector<agent_reach::AllowlistRule>>(response.body);
  });
  ZLOG_INFO(kUserLogTarget, "allowlist fetched from relay", {"delegation_id", id.to_string()},
            {"rule_count", static_cast<std::uint64_t>(rules.size())});
  state.tools.set_service_rules(id, rules);
  co_return rules;
}

// What one relayed call of the agent reaches, made once from the
// delegation's rules: the service's, then the working folder (unless it
// holds the home folder), then allowlist.json, read in the same trip to the
// blocking pool; the rules' folders judged once in the chat while these stay
// as they were (agent_reach/reach_memory.hpp). Its file calls, its command, the hooks about it and
// a server it starts are all judged and bounded by this one value. Where it may write is remembered
// for the person's own servers of later chats (agent_reach/agent_folders.hpp); while that store is
// damaged none of them starts, and the person hears why.
async::Task<std::shared_ptr<const agent_reach::AgentReach>> delegation_reach(UserDaemonState& state,
                                                                             const util::Uuid& id) {
  auto rules = co_await service_rules(state, id);
  auto memory = state.tools.reach_memory(id);
  if (!memory) memory = std::make_shared<agent_reach::ReachMemory>();
  auto [reach, unremembered, set_aside] = co_await async::run_blocking(
      [rules = std::move(rules), cwd = state.tools.cwd(id), memory = std::move(memory)]() mutable {
        auto reach = memory->reach(std::move(rules), cwd, context::allowlist_path());
        std::string unremembered;
        try {
          agent_reach::remember_agent_folders(agent_reach::agent_folders_file(reach->places()),
                                              *reach);
        } catch (...) {
          unremembered = util::error_chain_text(std::current_exception());
        }
        // Where each leads now is read here, with the rest.
        auto set_aside = agent_reach::set_aside_notices(reach->set_aside(), reach->places());
        return std::tuple(std::move(reach), std::move(unremembered), std::move(set_aside));
      });
  if (!unremembered.empty()) {
    ZLOG_WARN(kUserLogTarget, "folders the agent may write not remembered",
              {"delegation_id", id.to_string()}, {"error", unremembered});
  }
  // Once in the chat however many of the run's calls find it set aside.
  for (auto& notice : set_aside) state.delegations.add_notice_once(id, std::move(notice));
  co_return std::move(reach);
}

// The configured name of the one server of the delegation's catalog whose
// sanitised name is `sanitised`. Names that sanitise alike reach the agent as
// one proxy tool that cannot say which of them it means, so neither is
// reachable; nor is a server that did not travel, whatever its name.
std::optional<std::string> shipped_server(const UserDaemonState& state, const util::Uuid& id,
                                          const std::string& sanitised) {
  const auto catalog = state.tools.shipped_catalog(id);
  if (!catalog) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& name : catalog->mcp_servers) {
    if (mcp::sanitize_mcp_server_name(name) != sanitised) continue;
    if (found) return std::nullopt;
    found = name;
  }
  return found;
}

// The server the agent's call of `tool` of `sanitised` goes to in this
// delegation, or why it may not: it must have travelled in the delegation's
// catalog, still be chosen to travel, and be allowed by the user's policy or
// by the user's answer to a permission request of this delegation that named
// this very tool. The selections and the
// policy are files: they are read on the blocking pool.
async::Task<McpServerChoice> choose_mcp_server(std::shared_ptr<UserDaemonState> state,
                                               util::Uuid id, std::string sanitised,
                                               std::string tool) {
  const auto name = shipped_server(*state, id, sanitised);
  if (!name) {
    co_return McpServerChoice{
        {}, fmt::format("MCP server {} was not shared with this delegation", sanitised)};
  }
  const auto kept_here =
      co_await async::run_blocking([] { return context::load_travel_selections("mcp:"); });
  if (kept_here.contains(*name)) {
    co_return McpServerChoice{
        *name,
        fmt::format("MCP server {} is kept on this machine by the travel selections", *name)};
  }
  const auto policy = co_await async::run_blocking([] { return mcp::load_mcp_policy(); });
  switch (mcp::decide_mcp_server(policy, *name)) {
    case mcp::McpStance::allow:
      co_return McpServerChoice{*name, std::nullopt};
    case mcp::McpStance::deny:
      co_return McpServerChoice{*name,
                                fmt::format("MCP server {} is denied in mcp-policy.json", *name)};
    case mcp::McpStance::prompt:
      break;
  }
  if (state->tools.take_grant(id, sanitised, tool)) {
    co_return McpServerChoice{*name, std::nullopt};
  }
  co_return McpServerChoice{
      *name, fmt::format("MCP server {} needs the user's permission in this delegation", *name)};
}

std::string_view grant_variant_name(protocol::PermissionDecision decision) {
  switch (decision) {
    case protocol::PermissionDecision::allow_once:
      return "AllowOnce";
    case protocol::PermissionDecision::allow_for_session:
      return "AllowForSession";
    case protocol::PermissionDecision::deny_once:
      return "DenyOnce";
    case protocol::PermissionDecision::deny_forever:
      return "DenyForever";
  }
  return "DenyOnce";
}

// The home folder a hook's settings file is shown within as "~"; none
// (the file shown in full) when it is not known.
std::filesystem::path shown_home() {
  try {
    return platform::profile_folder();
  } catch (...) {
    return {};
  }
}

// A block of the person's hook `run.hook`, named as this machine knows it:
// to the agent by its matcher and settings file, and to the person by its
// command, unless the hook asked them about the call and they saw it end.
protocol::HookResultEnvelope named_hook_outcome(UserDaemonState& state, const util::Uuid& id,
                                                std::string_view tool_name, DelegationHookRun run,
                                                const HookQuestion& asked) {
  if (run.result.decision != protocol::HookDecision::block || !run.hook) {
    return std::move(run.result);
  }
  const auto home = shown_home();
  if (asked.end) {
    run.result.stderr_text = hook_block_for_agent(*run.hook, home, asked.reason, asked.end);
    return std::move(run.result);
  }
  const auto reason = run.result.stderr_text.value_or("");
  state.delegations.add_notice(id, hook_block_for_person(*run.hook, home, tool_name, reason));
  run.result.stderr_text = hook_block_for_agent(*run.hook, home, reason, std::nullopt);
  return std::move(run.result);
}

// Runs the user's hook `envelope` names about a call of the delegation's
// agent. A hook the user removed stays in the registry and may still be held
// by the donor: it runs only while this machine's files still define it.
// `running`: the call it is about among the running calls, whose end (the
// donor stopped waiting for it, its chat ended) leaves the hook's wait for
// its turn as it does a command's, and takes back a question it asks.
// `answer_by_at_latest`: when the donor stops waiting for the hook's answer
// (none: the donor waits for the call, past any question).
async::Task<protocol::HookResultEnvelope> run_relayed_hook(
    const AgentCallContext& context, const util::Uuid& id, protocol::HookRunEnvelope envelope,
    std::shared_ptr<const agent_reach::AgentReach> reach, const RunningCommands::Entry& running,
    std::optional<async::Clock::time_point> answer_by_at_latest = std::nullopt) {
  // Only hooks that travelled with this delegation run; none travelled, none run.
  const auto catalog = context.state->tools.shipped_catalog(id);
  const auto tool_name = envelope.tool_name;
  auto asked = std::make_shared<HookQuestion>();
  mcp::HookRunRequest request{
      .hook_id = envelope.hook_id,
      .tool_name = envelope.tool_name,
      .tool_args = envelope.tool_args,
      .timeout_ms = envelope.timeout_ms,
      .delegation_hooks = catalog ? catalog->hooks : std::vector<protocol::HookEntry>{},
      .ask_person = hook_asks_person(
          context, id,
          HookedCallAsked{envelope.tool_name, std::move(envelope.tool_args), answer_by_at_latest},
          running, asked)};
  auto run = co_await run_delegation_hook(context.state, id, std::move(request), std::move(reach),
                                          context.state->edit_turns,
                                          [&running] { return running.ended(); });
  co_return named_hook_outcome(*context.state, id, tool_name, std::move(run), *asked);
}

// What the person's PreToolUse hooks made of a call.
struct HooksApplied {
  // The refusal of a call they blocked.
  std::optional<protocol::ToolResultEnvelope> blocked;
  // The change that made the form going ahead, when a hook changed it:
  // here, or in a run the donor asked for about the call before.
  std::optional<mcp::HookChange> change;
};

// The user's PreToolUse hooks hold whoever sent the call: every hook whose
// matcher fits the call, in the order the settings list them, each given the
// arguments the one before left, and any one's block stops it; a changed
// call goes round them all again (mcp::judge_by_every_hook). A hook the
// bridge asked about the call as it now stands goes ahead on that request's
// outcome; any other (a call sent straight to the donor daemon's socket, a
// hook a bridge skipped, or one asked only about the call before a change)
// runs here. A modify rewrites `call`. `running`: the call among the
// running calls.
async::Task<HooksApplied> apply_pre_tool_use_hooks(
    const AgentCallContext& context, const util::Uuid& id, const util::Uuid& call_id,
    protocol::ToolCallEnvelope& call, std::shared_ptr<const agent_reach::AgentReach> reach,
    const RunningCommands::Entry& running) {
  auto& state = *context.state;
  const auto catalog = state.tools.shipped_catalog(id);
  if (!catalog) co_return HooksApplied{};
  // A form a hook made from an earlier one the donor asked about is not
  // shown to that hook again.
  const auto seen = mcp::hooked_call(call.method, call.params);
  const auto made = state.tools.hook_makers(id, seen.tool_name, seen.tool_args);
  std::vector<std::string> made_by;
  for (const auto& change : made) made_by.push_back(change.hook_id);
  auto judged = co_await mcp::judge_by_every_hook(
      catalog->hooks, call.method, std::move(call.params),
      [&](const protocol::HookEntry& hook,
          const mcp::HookedCall& seen) -> async::Task<mcp::HookStep> {
        const auto hook_id = hook.hook_id.to_string();
        auto outcome = state.tools.take_hook_outcome(id, hook_id, seen.tool_name, seen.tool_args);
        if (!outcome) {
          outcome = co_await run_relayed_hook(
              context, id,
              protocol::HookRunEnvelope{hook_id, protocol::HookEvent::pre_tool_use, seen.tool_name,
                                        seen.tool_args, hook.timeout_ms},
              reach, running);
        }
        co_return mcp::hook_step(outcome->decision, std::move(outcome->modified_args),
                                 outcome->stderr_text);
      },
      std::move(made_by));
  call.params = std::move(judged.params);
  if (!judged.block_reason) {
    if (judged.last_change) co_return HooksApplied{std::nullopt, std::move(judged.last_change)};
    if (!made.empty()) co_return HooksApplied{std::nullopt, made.back()};
    co_return HooksApplied{};
  }
  if (!judged.unsettled_by.empty()) {
    ZLOG_INFO(kUserLogTarget,
              "tool call refused: PreToolUse hooks kept changing each other's forms",
              {"delegation_id", id.to_string()}, {"call_id", call_id.to_string()});
    const auto shown = co_await shown_hooks(context.state, id, std::move(judged.unsettled_by));
    const auto home = shown_home();
    state.delegations.add_notice(id, unsettled_hooks_for_person(shown, home, seen.tool_name));
    co_return HooksApplied{
        protocol::ToolResultEnvelope{
            false, std::nullopt,
            fmt::format("hook blocked: {}", unsettled_hooks_for_agent(shown, home))},
        std::nullopt};
  }
  ZLOG_INFO(kUserLogTarget, "tool call blocked by PreToolUse hook",
            {"delegation_id", id.to_string()}, {"call_id", call_id.to_string()},
            {"hook_id", judged.blocked_by.value_or("")});
  co_return HooksApplied{
      protocol::ToolResultEnvelope{false, std::nullopt,
                                   fmt::format("hook blocked: {}", *judged.block_reason)},
      std::nullopt};
}

// The hook that made the command line of a shell call from the agent's,
// named as each side may hear it; none when this machine no longer defines
// it, or the form it was shown holds no command line.
async::Task<std::optional<agent_reach::HookMadeCommand>> hook_made_command(
    std::shared_ptr<UserDaemonState> state, util::Uuid id, mcp::HookChange change) {
  const auto before =
      change.before.is_object() ? change.before.find("command") : change.before.end();
  if (before == change.before.end() || !before->is_string()) co_return std::nullopt;
  const auto shown = co_await shown_hooks(state, id, {change.hook_id});
  if (shown.empty()) co_return std::nullopt;
  const auto home = shown_home();
  co_return agent_reach::HookMadeCommand{hook_named_to_agent(shown.front(), home),
                                         hook_named_to_person(shown.front(), home),
                                         before->get<std::string>()};
}

// The donor no longer waits for the answer of the call `params` names: it
// ends, with all it started. Nothing is answered: nobody waits for that.
void end_call_nobody_waits_for(UserDaemonState& state, const util::Uuid& id,
                               const nlohmann::json& params) {
  std::optional<util::Uuid> call_id;
  if (params.is_object() && params.contains("call_id") && params["call_id"].is_string()) {
    try {
      call_id = util::Uuid::parse(params["call_id"].get<std::string>());
    } catch (const std::exception&) {
    }
  }
  if (!call_id) {
    ZLOG_WARN(kUserLogTarget, "end of a call refused: it names no call",
              {"delegation_id", id.to_string()});
    return;
  }
  const bool ended =
      state.running_commands->end(id, *call_id, "the donor stopped waiting for its answer");
  ZLOG_INFO(kUserLogTarget,
            ended ? "the donor stopped waiting for a call: ending it"
                  : "the donor stopped waiting for a call that has been answered",
            {"delegation_id", id.to_string()}, {"call_id", call_id->to_string()});
}

std::string_view decision_name(protocol::HookDecision decision) {
  switch (decision) {
    case protocol::HookDecision::allow:
      return "Allow";
    case protocol::HookDecision::block:
      return "Block";
    case protocol::HookDecision::modify:
      return "Modify";
  }
  return "Block";
}

}  // namespace

std::shared_ptr<mcp::McpSessionRegistry> user_mcp_sessions() {
  return std::make_shared<mcp::McpSessionRegistry>();
}

async::Task<void> handle_tool_call_frame(AgentCallContext context, relay::RelaySender reply,
                                         protocol::ToolCallPayload call) {
  const auto id = call.delegation_id;
  auto& state = *context.state;
  const auto key = require_session_key(state, id, "ToolCall");
  auto envelope = protocol::open_record<protocol::ToolCallEnvelope>(
      call.encrypted_envelope, protocol::SessionKeySealer(*key));
  if (envelope.method == protocol::kEndCallMethod) {
    end_call_nobody_waits_for(state, id, envelope.params);
    co_return;
  }
  ZLOG_INFO(kUserLogTarget, "tool call received", {"delegation_id", id.to_string()},
            {"call_id", call.call_id.to_string()}, {"method", envelope.method});
  // Entered before anything runs for it, whatever it calls: the donor may
  // stop waiting, or the chat end, while its hooks wait for their folders
  // (it is shown only once a command starts).
  const auto running = RunningCommands::enter(state.running_commands, id, call.call_id);
  const auto reach = co_await delegation_reach(state, id);
  auto hooks =
      co_await apply_pre_tool_use_hooks(context, id, call.call_id, envelope, reach, running);
  if (hooks.blocked) {
    co_await send_sealed<protocol::ToolResultPayload>(reply, key, id, call.call_id, *hooks.blocked,
                                                      "sending tool-result frame upstream");
    co_return;
  }

  LocalToolServices services;
  services.shell_limit = context.shell_limit;
  if (envelope.method == "bash") services.running = &running;
  services.tell_person = [state = context.state, id](std::string notice) {
    state->delegations.add_notice(id, std::move(notice));
  };
  services.edit_turns = context.state->edit_turns;
  services.guard_memory = state.tools.guard_memory(id);
  services.kept_environment = [state = context.state, id]() -> std::optional<std::string> {
    if (!state->tools.first_environment_telling(id)) return std::nullopt;
    return agent_reach::kept_from_agent_line(platform::ChildEnvironment{}.entries());
  };
  if (envelope.method == "bash" && hooks.change) {
    services.made_by_hook = [state = context.state, id, change = std::move(*hooks.change)] {
      return hook_made_command(state, id, change);
    };
  }
  services.choose_mcp_server = [state = context.state, id](const std::string& sanitised,
                                                           const std::string& tool) {
    return choose_mcp_server(state, id, sanitised, tool);
  };
  if (context.mcp_sessions) {
    // Started from the definition that travelled in this delegation: a
    // same-named server of another file never answers for it.
    services.call_mcp_tool = [state = context.state, id, sessions = context.mcp_sessions, reach](
                                 std::string server, std::string tool, nlohmann::json arguments) {
      return call_delegation_server(state, id, sessions, reach, std::move(server), std::move(tool),
                                    std::move(arguments));
    };
  }
  const auto answer =
      co_await execute_local_tool(state.tools.cwd(id), reach, std::move(envelope), services);

  co_await send_sealed<protocol::ToolResultPayload>(reply, key, id, call.call_id, answer,
                                                    "sending tool-result frame upstream");
  ZLOG_INFO(kUserLogTarget, "tool call result sent", {"delegation_id", id.to_string()},
            {"call_id", call.call_id.to_string()}, {"success", answer.success});
}

async::Task<void> handle_hook_run_frame(AgentCallContext context, relay::RelaySender reply,
                                        protocol::HookRunPayload run) {
  const auto id = run.delegation_id;
  auto& state = *context.state;
  // The donor waits for the answer from about now: the hook's run, then the
  // person's question, then the answer's way back (protocol/question_waits).
  const auto arrived = context.clock->now();
  const auto key = require_session_key(state, id, "HookRun");
  auto envelope = protocol::open_record<protocol::HookRunEnvelope>(
      run.encrypted_envelope, protocol::SessionKeySealer(*key));
  const auto answer_by =
      arrived + protocol::hook_run_limit(envelope.timeout_ms) + protocol::kHookAnswerPastRun;
  ZLOG_INFO(kUserLogTarget, "hook run received", {"delegation_id", id.to_string()},
            {"call_id", run.call_id.to_string()}, {"hook_id", envelope.hook_id},
            {"tool", envelope.tool_name});

  // The run's outcome is kept for the call it is about, which then goes
  // ahead on it. The same request sent again gets the same answer without a
  // second run; a new request about the call runs the hook again.
  HookRunKey about{envelope.hook_id, envelope.tool_name, envelope.tool_args};
  protocol::HookResultEnvelope result;
  const auto start = state.tools.begin_hook_run(id, run.call_id, about);
  switch (start.kind) {
    case HookRunStart::Kind::repeat_running:
      // Its run answers this call id; one answer is all the donor takes.
      ZLOG_INFO(kUserLogTarget, "hook run request repeated while it runs",
                {"delegation_id", id.to_string()}, {"call_id", run.call_id.to_string()});
      co_return;
    case HookRunStart::Kind::repeat_settled:
      result = *start.outcome;
      break;
    case HookRunStart::Kind::run: {
      // Entered before anything waits, under its own id, which the donor's
      // end names when it stops waiting for this answer: the chat may end
      // while the rules are still being read.
      const auto running = RunningCommands::enter(state.running_commands, id, run.call_id);
      std::shared_ptr<const agent_reach::AgentReach> reach;
      std::exception_ptr unknown;
      try {
        reach = co_await delegation_reach(state, id);
      } catch (const boost::system::system_error& e) {
        if (e.code() == async::asio::error::operation_aborted) throw;
        unknown = std::current_exception();
      } catch (...) {
        unknown = std::current_exception();
      }
      if (unknown) {
        result = mcp::blocked_hook_outcome("hook not run: the delegation's rules are unknown",
                                           util::error_chain_text(unknown));
      } else {
        result = co_await run_relayed_hook(context, id, std::move(envelope), std::move(reach),
                                           running, answer_by);
      }
      state.tools.settle_hook_run(id, run.call_id, result);
      break;
    }
  }

  co_await send_sealed<protocol::HookResultPayload>(reply, key, id, run.call_id, result,
                                                    "sending hook-result frame upstream");
  ZLOG_INFO(kUserLogTarget, "hook result sent", {"delegation_id", id.to_string()},
            {"call_id", run.call_id.to_string()},
            {"decision", std::string(decision_name(result.decision))});
}

async::Task<void> handle_permission_request_frame(AgentCallContext context,
                                                  relay::RelaySender reply,
                                                  protocol::PermissionRequestPayload request) {
  const auto id = request.delegation_id;
  const auto call_id = request.call_id;
  auto& state = *context.state;
  const auto key = require_session_key(state, id, "PermissionRequest");
  auto envelope = protocol::open_record<protocol::PermissionRequestEnvelope>(
      request.encrypted_envelope, protocol::SessionKeySealer(*key));
  ZLOG_INFO(kUserLogTarget, "permission request received", {"delegation_id", id.to_string()},
            {"call_id", call_id.to_string()}, {"server", envelope.server_name},
            {"tool", envelope.tool_name});

  const auto server = envelope.server_name;
  const auto tool = envelope.tool_name;
  const auto sanitised = mcp::sanitize_mcp_server_name(server);
  protocol::PermissionGrantEnvelope grant;
  if (shipped_server(state, id, sanitised) != server) {
    // The user is never asked about a server that did not travel: a call to
    // it would be refused whatever the answer.
    grant = {protocol::PermissionDecision::deny_once, std::nullopt,
             fmt::format("'{}' was not shared with this delegation", server)};
  } else if (co_await async::run_blocking([server] {
               return mcp::decide_mcp_server(mcp::load_mcp_policy(), server);
             }) != mcp::McpStance::prompt) {
    grant = co_await async::run_blocking([server] { return policy_permission_decision(server); });
  } else {
    grant = co_await ask_user(context, std::move(envelope), id, call_id);
  }
  // What the user granted admits this delegation's calls of the tool the
  // question named, and of no other tool of the server.
  state.tools.record_grant(id, sanitised, tool, grant.decision);

  co_await send_sealed<protocol::PermissionGrantPayload>(reply, key, id, call_id, grant,
                                                         "sending permission-grant frame upstream");
  ZLOG_INFO(kUserLogTarget, "permission grant sent", {"delegation_id", id.to_string()},
            {"call_id", call_id.to_string()},
            {"decision", std::string(grant_variant_name(grant.decision))});
}

}  // namespace zembric::user
