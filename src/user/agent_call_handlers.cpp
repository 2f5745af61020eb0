#include "user/agent_call_handlers.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent_reach/agent_door.hpp"
#include "agent_reach/agent_environment.hpp"
#include "agent_reach/command_confinement.hpp"
#include "agent_reach/kept_out_program.hpp"
#include "agent_reach/own_servers.hpp"
#include "async/blocking.hpp"
#include "async/context.hpp"
#include "context/context_selections.hpp"
#include "context/local_catalog.hpp"
#include "json/io.hpp"
#include "json/vocabulary.hpp"
#include "log/log.hpp"
#include "mcp/hook_executor.hpp"
#include "mcp/hook_matcher.hpp"
#include "mcp/mcp_names.hpp"
#include "mcp/mcp_policy.hpp"
#include "protocol/decision_vocabularies.hpp"
#include "protocol/relayed_commands.hpp"
#include "protocol/session_key_sealer.hpp"
#include "user/delegation_commands.hpp"
#include "user/log_target.hpp"
#include "user/pending_prompts.hpp"
#include "user/service_calls.hpp"
#include "user/tool_helpers.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zembric::user {
namespace {

using Key = DelegationStore::Key;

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

// The service's rules, then the working folder (unless it holds the home
// folder), then allowlist.json.
async::Task<std::vector<agent_reach::AllowlistRule>> merged_rules(
    std::vector<agent_reach::AllowlistRule> rules, const std::optional<std::string>& cwd) {
  auto local = co_await async::run_blocking([cwd] { return agent_reach::local_rules(cwd); });
  rules.insert(rules.end(), std::make_move_iterator(local.begin()),
               std::make_move_iterator(local.end()));
  co_return rules;
}

// The delegation's rules: those its relayed commands, hooks and servers run
// within.
async::Task<std::vector<agent_reach::AllowlistRule>> delegation_rules(UserDaemonState& state,
                                                                      const util::Uuid& id) {
  co_return co_await merged_rules(co_await service_rules(state, id), state.tools.cwd(id));
}

// What one relayed call of the agent reaches, made once from the
// delegation's rules: its file calls, its command, the hooks about it and a
// server it starts are all judged and bounded by this one value.
async::Task<std::shared_ptr<const agent_reach::AgentReach>> delegation_reach(UserDaemonState& state,
                                                                             const util::Uuid& id) {
  auto rules = co_await delegation_rules(state, id);
  co_return co_await async::run_blocking([rules = std::move(rules)] {
    return std::make_shared<const agent_reach::AgentReach>(rules);
  });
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

// What came of one question to the person: their answer, or none when
// nobody answered in time (`shown`: a client showed it to them).
struct PersonAnswer {
  std::optional<protocol::PermissionGrantEnvelope> grant;
  bool shown = false;
};

// Queues the question for the local user and waits a bounded time for the
// answer (a client that shows it says how long is left). The reply channel
// exists before the question is visible, so an answer given at once is kept
// for the wait; an answer that took the question off the queue before the
// limit removed it is honoured. Its fate tells a client that took it how it
// ended: unanswered, it ends as a deny.
// A question about no server (`names_a_server` false) is never kept as a
// server's deny.
async::Task<PersonAnswer> put_question(const AgentCallContext& context,
                                       protocol::PermissionRequestEnvelope request,
                                       const util::Uuid& id, const util::Uuid& call_id,
                                       bool names_a_server) {
  using namespace async::asio::experimental::awaitable_operators;
  auto& state = *context.state;
  const auto deadline = context.clock->now() + context.permission_wait;
  auto [sender, receiver] = async::make_one_shot<protocol::PermissionGrantEnvelope>();
  PendingPermissionEntry entry{
      .server_name = std::move(request.server_name),
      .tool_name = std::move(request.tool_name),
      .rationale = std::move(request.rationale),
      .call_id = call_id,
      .delegation_id = id,
      .grant_sender = std::move(sender),
      .answer_by = deadline,
      .names_a_server = names_a_server,
  };
  const auto fate = entry.fate;
  const auto deny_word = std::string(json::to_spelling(protocol::PermissionDecision::deny_once));
  // Cancelled while it waits, the request leaves no question behind.
  struct Withdraw {
    UserDaemonState& state;
    util::Uuid id;
    ~Withdraw() { state.pending_permission_prompts.remove_all(id); }
  } withdraw{state, call_id};
  const SettleOnExit unanswered(fate, deny_word);
  state.pending_permission_prompts.append(std::move(entry));
  state.permission_prompt_notify.notify_all();

  const auto answered_with = [&](protocol::PermissionGrantEnvelope grant) {
    fate->settle(std::string(json::to_spelling(grant.decision)), kSettledByAnswer);
    return PersonAnswer{std::move(grant), true};
  };
  auto answered = co_await (receiver.receive() || context.clock->sleep_until(deadline));
  if (answered.index() == 0) {
    if (auto grant = std::get<0>(std::move(answered))) co_return answered_with(std::move(*grant));
  }
  // A question a client showed was seen by the user: the agent is told they
  // did not answer, not that nobody could ask them.
  bool shown = false;
  state.pending_permission_prompts.visit(
      call_id, [&](const PendingPermissionEntry& asked) { shown = asked.taken; });
  if (state.pending_permission_prompts.remove_all(call_id) == 0) {
    // The user's answer took the question just as the limit passed: it is
    // delivered (or dropped) in a moment, and the user was told it was sent.
    if (auto grant = co_await receiver.receive()) co_return answered_with(std::move(*grant));
  }
  fate->settle(deny_word, kSettledByTimeOut);
  co_return PersonAnswer{std::nullopt, shown};
}

// Asks the user about one of their MCP servers. Nobody answering denies:
// the policy's own deny when it now denies, else the prompt's refusal; an
// unanswered question is never an allow.
async::Task<protocol::PermissionGrantEnvelope> ask_user(const AgentCallContext& context,
                                                        protocol::PermissionRequestEnvelope request,
                                                        const util::Uuid& id,
                                                        const util::Uuid& call_id) {
  const auto server = request.server_name;
  auto answer = co_await put_question(context, std::move(request), id, call_id, true);
  if (answer.grant) co_return std::move(*answer.grant);
  auto fallback =
      co_await async::run_blocking([server] { return policy_permission_decision(server); });
  if (fallback.decision != protocol::PermissionDecision::deny_once || answer.shown) {
    fallback = {protocol::PermissionDecision::deny_once, std::nullopt,
                answer.shown ? unanswered_in_time_reason() : unanswered_prompt_reason(server)};
  }
  ZLOG_INFO(kUserLogTarget, "permission prompt unanswered — denying",
            {"delegation_id", id.to_string()}, {"call_id", call_id.to_string()});
  co_return fallback;
}

// The person's hook about the agent's call of `tool_name` asks them first:
// the question goes to them as an MCP server's permission question does,
// under an id of its own. Only an allow lets the call go on; a deny, or
// nobody answering in time, blocks it.
mcp::AskPerson hook_asks_person(AgentCallContext context, util::Uuid id, std::string tool_name) {
  return [context = std::move(context), id,
          tool_name = std::move(tool_name)](std::string reason) -> async::Task<bool> {
    protocol::PermissionRequestEnvelope question{
        .server_name = "your PreToolUse hook",
        .tool_name = tool_name,
        .rationale = reason.empty() ? std::nullopt : std::optional(std::move(reason))};
    auto answer = co_await put_question(context, std::move(question), id, util::Uuid::v4(), false);
    if (!answer.grant) co_return false;
    const auto decision = answer.grant->decision;
    co_return decision == protocol::PermissionDecision::allow_once ||
        decision == protocol::PermissionDecision::allow_for_session;
  };
}

// Runs the user's hook `envelope` names about a call of the delegation's
// agent. A hook the user removed stays in the registry and may still be held
// by the donor: it runs only while this machine's files still define it.
// `running`: the call it is about among the running calls, whose end (the
// donor stopped waiting for it, its chat ended) leaves the hook's wait for
// its turn as it does a command's.
async::Task<protocol::HookResultEnvelope> run_relayed_hook(
    const AgentCallContext& context, const util::Uuid& id, protocol::HookRunEnvelope envelope,
    std::shared_ptr<const agent_reach::AgentReach> reach, const RunningCommands::Entry& running) {
  // Only hooks that travelled with this delegation run; none travelled, none run.
  const auto catalog = context.state->tools.shipped_catalog(id);
  mcp::HookRunRequest request{
      .hook_id = envelope.hook_id,
      .tool_name = envelope.tool_name,
      .tool_args = std::move(envelope.tool_args),
      .timeout_ms = envelope.timeout_ms,
      .delegation_hooks = catalog ? catalog->hooks : std::vector<protocol::HookEntry>{},
      .ask_person = hook_asks_person(context, id, envelope.tool_name)};
  co_return co_await run_delegation_hook(context.state, id, std::move(request), std::move(reach),
                                         context.state->edit_turns,
                                         [&running] { return running.ended(); });
}

// The user's PreToolUse hooks hold whoever sent the call: every hook whose
// matcher fits the call, in the order the settings list them, each given the
// arguments the one before left, and any one's block stops it. A hook the
// bridge asked about this very call goes ahead on that request's outcome;
// any other (a call sent straight to the donor daemon's socket, or a hook a
// bridge skipped) runs here. Returns the refusal of a blocked call; a modify
// rewrites `call`. `running`: the call among the running calls.
async::Task<std::optional<protocol::ToolResultEnvelope>> apply_pre_tool_use_hooks(
    const AgentCallContext& context, const util::Uuid& id, const util::Uuid& call_id,
    protocol::ToolCallEnvelope& call, std::shared_ptr<const agent_reach::AgentReach> reach,
    const RunningCommands::Entry& running) {
  auto& state = *context.state;
  const auto catalog = state.tools.shipped_catalog(id);
  if (!catalog) co_return std::nullopt;
  const auto hooks =
      mcp::pre_tool_use_hooks(catalog->hooks, mcp::hooked_call(call.method, call.params).tool_name);
  for (const auto& hook : hooks) {
    const auto hook_id = hook.hook_id.to_string();
    auto seen = mcp::hooked_call(call.method, call.params);
    auto outcome = state.tools.take_hook_outcome(id, hook_id, seen.tool_name, seen.tool_args);
    if (!outcome) {
      outcome = co_await run_relayed_hook(
          context, id,
          protocol::HookRunEnvelope{hook_id, protocol::HookEvent::pre_tool_use,
                                    std::move(seen.tool_name), std::move(seen.tool_args),
                                    hook.timeout_ms},
          reach, running);
    }
    std::optional<std::string> refusal;
    switch (outcome->decision) {
      case protocol::HookDecision::allow:
        break;
      case protocol::HookDecision::modify:
        if (!outcome->modified_args) {
          refusal = "hook returned Modify but no modified_args \u2014 refusing";
          break;
        }
        call.params = mcp::params_after_hook(call.method, std::move(call.params),
                                             std::move(*outcome->modified_args));
        break;
      case protocol::HookDecision::block:
        refusal = outcome->stderr_text.value_or("hook denied without explanation");
        break;
    }
    if (!refusal) continue;
    ZLOG_INFO(kUserLogTarget, "tool call blocked by PreToolUse hook",
              {"delegation_id", id.to_string()}, {"call_id", call_id.to_string()},
              {"hook_id", hook_id});
    co_return protocol::ToolResultEnvelope{false, std::nullopt,
                                           fmt::format("hook blocked: {}", *refusal)};
  }
  co_return std::nullopt;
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
  if (auto blocked =
          co_await apply_pre_tool_use_hooks(context, id, call.call_id, envelope, reach, running)) {
    co_await send_sealed<protocol::ToolResultPayload>(reply, key, id, call.call_id, *blocked,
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
  services.choose_mcp_server = [state = context.state, id](const std::string& sanitised,
                                                           const std::string& tool) {
    return choose_mcp_server(state, id, sanitised, tool);
  };
  if (context.mcp_sessions) {
    // Started from the definition that travelled in this delegation: a
    // same-named server of another file never answers for it.
    services.call_mcp_tool = [state = context.state, id, sessions = context.mcp_sessions, reach,
                              turns = context.state->edit_turns](
                                 std::string server, std::string tool,
                                 nlohmann::json arguments) -> async::Task<std::string> {
      auto spec = state->tools.stdio_server(id, server);
      if (!spec) throw util::Error(fmt::format("no local stdio MCP server matches '{}'", server));
      auto startable = std::make_shared<StartableServer>();
      auto answer = std::make_shared<std::string>();
      agent_reach::AgentRunRequest door;
      door.reach = reach;
      door.turns = turns;
      // Held through the call: a server that starts for it reads the edit
      // folders as no running command has left them, and its definition is
      // judged as no running command has left it.
      door.kind = agent_reach::RunKind::project_server;
      door.admit = [state, id, reach, startable,
                    spec = std::move(*spec)]() mutable -> async::Task<agent_reach::RunAdmission> {
        std::exception_ptr refusal;
        try {
          *startable = co_await startable_server(state, id, std::move(spec));
        } catch (const boost::system::system_error& e) {
          if (e.code() == async::asio::error::operation_aborted) throw;
          refusal = std::current_exception();
        } catch (...) {
          refusal = std::current_exception();
        }
        if (refusal) {
          agent_reach::RunAdmission refused;
          refused.refused = util::error_chain_text(refusal);
          co_return refused;
        }
        co_return co_await async::run_blocking([reach, startable] {
          startable->spec = agent_reach::placed_server(startable->spec, reach->rules());
          return agent_reach::server_admission(startable->spec, startable->project);
        });
      };
      door.start = [sessions, startable, answer, tool = std::move(tool),
                    arguments = std::move(arguments)](
                       std::shared_ptr<const agent_reach::AgentRun> run) mutable
          -> async::Task<agent_reach::RunEnd> {
        *answer = co_await sessions->call_tool(startable->spec, std::move(tool),
                                               std::move(arguments), run->bounds());
        co_return agent_reach::RunEnd{};
      };
      const auto report = co_await agent_reach::run_through_door(std::move(door));
      using Ended = agent_reach::AgentRunReport::Ended;
      switch (report.ended) {
        case Ended::refused:
        case Ended::not_prepared:
        case Ended::nobody_waits:
        case Ended::unwatched:
          throw util::Error(report.why);
        case Ended::supervisor_exposed:
          ZLOG_WARN(kUserLogTarget, "MCP server not started: the agent may write its supervisor",
                    {"delegation_id", id.to_string()}, {"server", server});
          throw util::Error(fmt::format(
              "MCP server '{}' not started: the program that starts it lies in a folder the "
              "user's rules let the agent write",
              server));
        case Ended::ran:
          break;
      }
      if (!report.failure) co_return std::move(*answer);
      // The kernel's refusal alone does not say which program, nor what
      // lets it run.
      if (report.agent_note.empty()) std::rethrow_exception(report.failure);
      throw util::Error(report.agent_note, report.failure);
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
  const auto key = require_session_key(state, id, "HookRun");
  auto envelope = protocol::open_record<protocol::HookRunEnvelope>(
      run.encrypted_envelope, protocol::SessionKeySealer(*key));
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
        result =
            co_await run_relayed_hook(context, id, std::move(envelope), std::move(reach), running);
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
