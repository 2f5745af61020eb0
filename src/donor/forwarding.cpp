/*
 * Carries the agent's hook runs, tool calls and permission requests to the user's machine as
 * sealed relay frames and brings the answers back. Each dispatch coroutine finds its route, builds
 * its record and awaits `forward`, which waits on a slot in the call's own table. Meanwhile the
 * frame handlers go through `deliver_reply`, which looks the slot up by call and delegation and
 * fills or closes it. The two halves meet in the pending-call tables of DonorState, so a slot has
 * to be registered before its frame goes out. Each dispatcher decides what silence means: a hook
 * blocks, a tool call throws, a permission is denied once.
 */
#include "donor/forwarding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "async/outcome.hpp"
#include "donor/log_target.hpp"
#include "log/log.hpp"
#include "protocol/sealed_contents.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace zembric::donor {
namespace {

using std::chrono::milliseconds;

// Fetched once per call, so the notice that may end a call goes out under the same key and sender
// as the call itself, whatever the state holds by then.
struct Route {
  SessionKey key;
  relay::RelaySender sender;
};

// The session key first, then the relay: a call for a delegation without a
// key reports the key whatever the relay's state.
Route route_for(const DonorState& state, const util::Uuid& delegation_id) {
  auto key = state.session_key(delegation_id);
  if (!key) {
    throw util::Error(
        fmt::format("no session key for delegation {} \u2014 handshake not yet complete",
                    delegation_id.to_string()));
  }
  auto sender = state.relay_sender();
  if (!sender) throw util::Error("relay not connected");
  return {std::move(key), std::move(*sender)};
}

// Whatever way the call ends (answer, failure, deadline, or the call itself
// cancelled), its entry leaves the table.
template <class Reply>
class EntryGuard {
 public:
  EntryGuard(PendingCallTable<Reply>& table, const util::Uuid& call_id)
      : table_(table), call_id_(call_id) {}
  ~EntryGuard() { table_.remove(call_id_); }
  EntryGuard(const EntryGuard&) = delete;
  // Not copyable: the destructor of a copy would remove the entry while the call still waits for
  // its answer.
  EntryGuard& operator=(const EntryGuard&) = delete;

 private:
  // Held by reference, so the table must outlive the guard; the dispatchers pass tables of
  // DonorState, which therefore has to live until their coroutines have ended.
  PendingCallTable<Reply>& table_;
  util::Uuid call_id_;
};

// `given_up` and `outcome` are independent: an answer that comes during the grace gives a
// delivered outcome with `given_up` true.
template <class Reply>
struct Forwarded {
  util::Uuid call_id;
  ReplyOutcome<Reply> outcome;
  // The user's machine was told that nobody waits for the call any longer.
  bool given_up = false;
};

// Whether the user's machine is told when nobody waits for a call any
// longer, and how long its answer is then still waited for.
struct GivingUp {
  bool tell = false;
  // Counted from the sending of the notice, on top of the limit that has already passed.
  milliseconds grace{0};
};

// Seals `request`, registers the reply slot, sends the frame, reports the
// send through `on_sent` and waits up to `limit` from then; past it, tells
// the user's machine that nobody waits for the call, as `giving_up` says,
// and waits its grace more.
template <class FramePayload, class Reply, class Request, class OnSent>
async::Task<Forwarded<Reply>> forward(Route route, PendingCallTable<Reply>& table,
                                      util::Uuid delegation_id, Request request,
                                      std::string_view send_failure, const async::Clock& clock,
                                      milliseconds limit, OnSent on_sent, GivingUp giving_up = {}) {
  // The route, the request and `on_sent` live in the coroutine itself, but `table`, `clock` and
  // the text behind `send_failure` are only referred to and must outlast the wait.
  const auto call_id = util::Uuid::v4();
  protocol::Frame frame(FramePayload{delegation_id, call_id,
                                     protocol::seal_record(request, *route.key), util::now_utc()});
  // The relay drops a connection that sends it a longer message, and every
  // task on it: this call fails alone instead.
  if (const auto size = relay::relay_message_size(frame); size > relay::kMaxRelayMessageBytes) {
    // Thrown before the slot is registered, so there is nothing to undo. The size is that of the
    // sealed frame, and `send_failure` is a format string whose one placeholder takes the reason.
    throw util::Error(
        fmt::format(fmt::runtime(send_failure),
                    fmt::format("the call takes {} bytes, more than the relay's limit of {} bytes",
                                size, relay::kMaxRelayMessageBytes)));
  }
  // Registered before the send: an answer that came back quickly would otherwise find no entry and
  // be dropped, and the call would wait out its whole limit.
  auto slot = table.register_call(call_id, delegation_id);
  EntryGuard<Reply> guard(table, call_id);
  // Captured rather than thrown through, so the failure can be reported in the words of this kind
  // of call; the guard then takes the entry out of the table.
  auto sent = co_await async::capture(relay::send_frame_to_relay(route.sender, std::move(frame)));
  if (!sent) {
    throw util::Error(
        fmt::format(fmt::runtime(send_failure), util::error_chain(sent.error()).front()));
  }
  // Called only after a successful send, so a "dispatched" log line means the frame was handed to
  // the relay without an error.
  on_sent(call_id);
  // The limit starts here, so time spent sealing and sending does not shorten the user's share of
  // it.
  auto outcome = co_await slot->wait_until(clock, clock.now() + limit);
  if (outcome.end != ReplyEnd::timed_out || !giving_up.tell) {
    co_return Forwarded<Reply>{call_id, std::move(outcome)};
  }
  // Carried as a tool call, whatever the kind of the call it ends.
  const protocol::ToolCallEnvelope end_call{
      .method = std::string(protocol::kEndCallMethod),
      .params = nlohmann::json{{"call_id", call_id.to_string()}}};
  // The notice has a call id of its own and no slot, since no answer to it is awaited; the call it
  // ends is named in its params.
  protocol::Frame notice(protocol::ToolCallPayload{delegation_id, util::Uuid::v4(),
                                                   protocol::seal_record(end_call, *route.key),
                                                   util::now_utc()});
  // With the notice unsent, `given_up` stays false and the grace is skipped, so a later error text
  // does not claim that the user's machine was told.
  if (!co_await async::capture(relay::send_frame_to_relay(route.sender, std::move(notice)))) {
    co_return Forwarded<Reply>{call_id, std::move(outcome)};
  }
  ZLOG_INFO(kDonorLogTarget, "stopped waiting for a call: the user's machine was told",
            {"delegation_id", delegation_id.to_string()}, {"call_id", call_id.to_string()});
  // Waits on the same slot, whose entry the guard has kept in the table, so an answer sent in
  // reply to the notice still finds its call.
  co_return Forwarded<Reply>{call_id,
                             co_await slot->wait_until(clock, clock.now() + giving_up.grace), true};
}

// With the default cap of 60,000 ms, a request for 90,000 ms waits 60,000 and one for 5,000 ms
// waits 5,000.
milliseconds permission_wait(std::uint32_t timeout_ms, const ForwardingTiming& timing) {
  return std::min(milliseconds(timeout_ms), timing.longest_permission_wait);
}

// The three answers differ only in their table, record and words.
struct ReplyWords {
  std::string_view no_pending;
  std::string_view no_key;
  std::string_view unopened;
  std::string_view other_delegation;
};

// Filled by position, in the order of the fields of ReplyWords; since all four are plain text, a
// swapped pair would compile and log the wrong reason.
constexpr ReplyWords kToolResultWords{
    "ToolResult arrived with no pending dispatcher", "ToolResult arrived but session key missing",
    "tool result decryption failed", "ToolResult names another delegation than its call"};
constexpr ReplyWords kHookResultWords{
    "HookResult arrived with no pending dispatcher", "HookResult arrived but session key missing",
    "hook result decryption failed", "HookResult names another delegation than its call"};
constexpr ReplyWords kPermissionGrantWords{
    "PermissionGrant arrived with no pending dispatcher",
    "PermissionGrant arrived but session key missing", "permission grant decryption failed",
    "PermissionGrant names another delegation than its call"};

// Checks the match, then the key, then the opening of the record. Once the slot is taken, every
// path must deliver or close it, or the waiting call would sit until its limit.
template <class Reply, class Kind>
void deliver_reply(const DonorState& state, PendingCallTable<Reply>& table,
                   const protocol::ForwardedCallPayload<Kind>& frame, const ReplyWords& words) {
  using Match = typename PendingCallTable<Reply>::Match;
  const auto call_id = frame.call_id.to_string();
  auto taken = table.take(frame.call_id, frame.delegation_id);
  if (taken.match == Match::other_delegation) {
    // Refused and left in place: the call still waits for its own answer.
    ZLOG_WARN(kDonorLogTarget, std::string(words.other_delegation),
              {"delegation_id", frame.delegation_id.to_string()}, {"call_id", call_id});
    return;
  }
  // An answer that comes after its call has ended lands here, because EntryGuard has removed the
  // entry; nobody waits, so there is no slot to close.
  if (taken.match == Match::no_entry) {
    ZLOG_WARN(kDonorLogTarget, std::string(words.no_pending), {"call_id", call_id});
    return;
  }
  // Looked up afresh rather than kept with the call: the delegation may have ended, and its key
  // gone, since the request was sent.
  const auto key = state.session_key(frame.delegation_id);
  if (!key) {
    ZLOG_WARN(kDonorLogTarget, std::string(words.no_key),
              {"delegation_id", frame.delegation_id.to_string()}, {"call_id", call_id});
    // Ends the wait at once: a tool call then fails with "closed without delivery" instead of
    // holding the agent for up to its full limit.
    taken.slot->close();
    return;
  }
  try {
    // The table's Reply type decides which record the envelope is opened as, so a handler cannot
    // pair a table with the wrong kind of answer.
    taken.slot->deliver(protocol::open_record<Reply>(frame.encrypted_envelope, *key));
  } catch (const std::exception& error) {
    ZLOG_WARN(kDonorLogTarget, std::string(words.unopened),
              {"delegation_id", frame.delegation_id.to_string()}, {"call_id", call_id},
              {"error", std::string(error.what())});
    taken.slot->close();
  }
}

}  // namespace

ForwardingTiming donor_forwarding_timing() {
  ForwardingTiming timing;
  if (const char* text = std::getenv(kCommandWaitVariable)) {
    std::uint64_t wait = 0;
    const std::string_view digits(text);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), wait);
    // The whole text has to be a number: "1500" gives 1.5 s, while "1500ms", "-5", an empty value
    // or one too large for 64 bits leaves the default in place.
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      timing.command_call_limit = milliseconds(wait);
    }
  }
  return timing;
}

// `state` and `timing` are held by reference across the wait, so the caller must keep both alive
// until the task has finished.
async::Task<ipc::HookDispatchResult> dispatch_hook_to_user(DonorState& state,
                                                           const ForwardingTiming& timing,
                                                           ipc::HookDispatchParams params) {
  auto route = route_for(state, params.delegation_id);
  protocol::HookEvent event{};
  if (params.event == "PreToolUse") {
    event = protocol::HookEvent::pre_tool_use;
  } else if (params.event == "PostToolUse") {
    event = protocol::HookEvent::post_tool_use;
  } else {
    // Refused before anything is sealed or sent; the names are matched exactly, including case.
    throw util::Error(fmt::format("unknown hook event '{}'", params.event));
  }
  const auto hook_id = params.hook_id.to_string();
  // Copied because `params` is moved into the request below, while the log line and the time-out
  // text still need these values.
  const auto delegation_id = params.delegation_id;
  const auto tool_name = params.tool_name;
  const auto timeout_ms = params.timeout_ms;
  protocol::HookRunEnvelope request{.hook_id = hook_id,
                                    .event = event,
                                    .tool_name = std::move(params.tool_name),
                                    .tool_args = std::move(params.tool_args),
                                    .timeout_ms = timeout_ms};
  auto [call_id, outcome, given_up] = co_await forward<protocol::HookRunPayload>(
      std::move(route), state.pending_hook_runs, delegation_id, std::move(request),
      "sending Frame::HookRun failed: {}", *timing.clock, protocol::donor_hook_wait(timeout_ms),
      [&](const util::Uuid& sent_id) {
        ZLOG_INFO(kDonorLogTarget, "hook dispatched to user",
                  {"delegation_id", delegation_id.to_string()}, {"call_id", sent_id.to_string()},
                  {"hook_id", hook_id}, {"tool_name", tool_name});
      },
      // A hook still waiting for the user's folders must not run for nobody.
      GivingUp{.tell = true});
  switch (outcome.end) {
    case ReplyEnd::delivered:
      co_return ipc::HookDispatchResult{.decision = outcome.reply->decision,
                                        .modified_args = std::move(outcome.reply->modified_args),
                                        .stderr_text = std::move(outcome.reply->stderr_text)};
    case ReplyEnd::closed:
      // An answer that could not be opened is an error, not a decision; only silence up to the
      // limit is turned into a block below.
      throw util::Error("hook result channel closed without delivery");
    case ReplyEnd::timed_out:
      break;
  }
  // This side knows the hook by its id alone, which tells the agent nothing:
  // what it is and where the person keeps it stay on their machine.
  co_return ipc::HookDispatchResult{
      .decision = protocol::HookDecision::block,
      .modified_args = std::nullopt,
      .stderr_text = fmt::format(
          "the person's PreToolUse hook did not answer in time: their machine sent no answer "
          "within {} s (the hook's own {} ms, and the time a question to them may take)",
          std::chrono::duration_cast<std::chrono::seconds>(protocol::donor_hook_wait(timeout_ms))
              .count(),
          protocol::hook_run_limit(timeout_ms).count())};
}

async::Task<ipc::McpDispatchToolResult> dispatch_tool_call_to_user(
    DonorState& state, const ForwardingTiming& timing, ipc::McpDispatchToolParams params) {
  // The donor's own word to the user's machine is not the agent's to send.
  if (params.method == protocol::kEndCallMethod) {
    throw util::Error(fmt::format("no tool is named '{}'", params.method));
  }
  auto route = route_for(state, params.delegation_id);
  const auto delegation_id = params.delegation_id;
  const auto method = params.method;
  // Only "bash" counts as a command. With the default timing every other method has 120 s, while a
  // command has the longer-running wait of `command_call_limit`.
  const bool command = method == "bash";
  const auto limit = command ? timing.command_call_limit : timing.tool_call_limit;
  protocol::ToolCallEnvelope request{.method = std::move(params.method),
                                     .params = std::move(params.params)};
  // Nobody waits for it any longer: neither it nor the hooks it waits for
  // may run on for nobody, holding the user's folders. An ended command
  // answers with what it printed until then.
  GivingUp giving_up{.tell = true};
  // Other methods keep a grace of zero: they are ended too, but no partial output is waited for.
  if (command) giving_up.grace = timing.ended_command_grace;
  auto [call_id, outcome, given_up] = co_await forward<protocol::ToolCallPayload>(
      std::move(route), state.pending_tool_calls, delegation_id, std::move(request),
      "sending Frame::ToolCall failed: {}", *timing.clock, limit,
      [&](const util::Uuid& sent_id) {
        ZLOG_INFO(kDonorLogTarget, "tool call dispatched to user",
                  {"delegation_id", delegation_id.to_string()}, {"call_id", sent_id.to_string()},
                  {"method", method});
      },
      std::move(giving_up));
  switch (outcome.end) {
    case ReplyEnd::delivered:
      // Reached also by a command that answered during its grace, so the agent gets its output as
      // an ordinary result. A failed tool comes back as `success` false, not as an exception.
      co_return ipc::McpDispatchToolResult{.success = outcome.reply->success,
                                           .result = std::move(outcome.reply->result),
                                           .error = std::move(outcome.reply->error)};
    case ReplyEnd::closed:
      throw util::Error("tool result channel closed without delivery");
    case ReplyEnd::timed_out:
      break;
  }
  // Names the first limit without the grace, in whole seconds rounded down: a limit of 1,500 ms
  // reads as "1s".
  throw util::Error(fmt::format("tool call {} ({}) timed out after {}s{}", call_id.to_string(),
                                method,
                                std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
                                given_up ? "; the user's machine was told to end it" : ""));
}

async::Task<ipc::PermissionDispatchResult> dispatch_permission_request_to_user(
    DonorState& state, const ForwardingTiming& timing, ipc::PermissionDispatchParams params) {
  // Comes before the route, so a tool already granted for the session is answered without a key, a
  // relay connection or a question to the user.
  if (state.has_session_grant(params.delegation_id, params.server_name, params.tool_name)) {
    // Answered as allow_once because the lasting grant stays in the state, where the next request
    // looks it up again.
    co_return ipc::PermissionDispatchResult{
        .decision = protocol::PermissionDecision::allow_once,
        .ttl_seconds = std::nullopt,
        .reason = "cached AllowForSession grant from earlier in this session"};
  }
  auto route = route_for(state, params.delegation_id);
  const auto delegation_id = params.delegation_id;
  const auto server_name = params.server_name;
  const auto tool_name = params.tool_name;
  const auto timeout_ms = params.timeout_ms;
  protocol::PermissionRequestEnvelope request{.server_name = std::move(params.server_name),
                                              .tool_name = std::move(params.tool_name),
                                              .rationale = std::move(params.rationale)};
  // No GivingUp is passed, so the user's machine is not told when the wait ends; a grant that
  // arrives later finds no entry and is not stored.
  auto [call_id, outcome, given_up] = co_await forward<protocol::PermissionRequestPayload>(
      std::move(route), state.pending_permission_requests, delegation_id, std::move(request),
      "sending Frame::PermissionRequest failed: {}", *timing.clock,
      permission_wait(timeout_ms, timing), [&](const util::Uuid& sent_id) {
        ZLOG_INFO(kDonorLogTarget, "permission request dispatched to user",
                  {"delegation_id", delegation_id.to_string()}, {"call_id", sent_id.to_string()},
                  {"server_name", server_name}, {"tool_name", tool_name});
      });
  switch (outcome.end) {
    case ReplyEnd::delivered: {
      auto& grant = *outcome.reply;
      // Only this decision is remembered, under the exact server and tool names; after any other
      // one, the next request asks the user again.
      if (grant.decision == protocol::PermissionDecision::allow_for_session) {
        state.add_session_grant(delegation_id, server_name, tool_name);
      }
      co_return ipc::PermissionDispatchResult{.decision = grant.decision,
                                              .ttl_seconds = grant.ttl_seconds,
                                              .reason = std::move(grant.reason)};
    }
    case ReplyEnd::closed:
      throw util::Error("permission grant channel closed without delivery");
    case ReplyEnd::timed_out:
      break;
  }
  // Silence counts as a refusal of this one request: it is returned rather than thrown, and
  // nothing is stored, so a later request can still be allowed.
  co_return ipc::PermissionDispatchResult{
      .decision = protocol::PermissionDecision::deny_once,
      .ttl_seconds = std::nullopt,
      .reason =
          fmt::format("permission request for {}.{} timed out after {} ms; defaulting to DenyOnce",
                      server_name, tool_name, timeout_ms)};
}

// Each handler pairs one frame type with the table its dispatcher registered in; the wrong table
// would hold no entry for the call, leaving it to time out.
void handle_tool_result_frame(DonorState& state, const protocol::ToolResultPayload& frame) {
  deliver_reply(state, state.pending_tool_calls, frame, kToolResultWords);
}

void handle_hook_result_frame(DonorState& state, const protocol::HookResultPayload& frame) {
  deliver_reply(state, state.pending_hook_runs, frame, kHookResultWords);
}

void handle_permission_grant_frame(DonorState& state,
                                   const protocol::PermissionGrantPayload& frame) {
  deliver_reply(state, state.pending_permission_requests, frame, kPermissionGrantWords);
}

}  // namespace zembric::donor
