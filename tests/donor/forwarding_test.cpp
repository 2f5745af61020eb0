// Hook runs, tool calls and permission requests forwarded through the donor
// pipe to the user, who is played by the test on the relay stand-in: each
// kind answered, refused and left unanswered; answers arriving late, for
// another delegation or sealed under another key; the end of a delegation.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/daemon_config.hpp"
#include "donor/donor_harness.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zembric::donor::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using protocol::HookDecision;
using protocol::PermissionDecision;

const auto kForwardedDelegation = util::Uuid::parse("0b6e6a52-0a9d-4c4e-9f5b-3c2d1e0f9a81");
const auto kOther = util::Uuid::parse("7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f");
const auto kForwardedHook = util::Uuid::parse("5f0c1a2b-3c4d-4e6f-8a9b-0c1d2e3f4a5b");

ipc::HookDispatchParams hook_params(std::uint32_t timeout_ms, std::string event = "PreToolUse") {
  return {.delegation_id = kForwardedDelegation,
          .hook_id = kForwardedHook,
          .event = std::move(event),
          .tool_name = "Bash",
          .tool_args = {{"command", "ls"}, {"nested", {1, {{"a", nullptr}}}}},
          .timeout_ms = timeout_ms};
}

ipc::McpDispatchToolParams tool_params(std::string method = "read") {
  return {.delegation_id = kForwardedDelegation,
          .method = std::move(method),
          .params = {{"path", "src/main.cpp"}, {"lines", {1, 2}}}};
}

ipc::PermissionDispatchParams permission_params(std::string tool, std::uint32_t timeout_ms = 30000,
                                                util::Uuid delegation = kForwardedDelegation) {
  return {.delegation_id = delegation,
          .server_name = "github",
          .tool_name = std::move(tool),
          .rationale = std::nullopt,
          .timeout_ms = timeout_ms};
}

class ForwardingTest : public test::TempHomeTest {
 protected:
  ForwardingTest() {
    state_->store_session_key(kForwardedDelegation, key_);
    state_->store_session_key(kOther, other_key_);
  }

  template <class Payload>
  Payload sent(std::size_t index) {
    return std::get<Payload>(sent_frame(donor_.user(), index).payload());
  }

  std::size_t frames_sent() { return donor_.user().texts().size(); }

  // Lets the forwarder's wait run out.
  void pass(std::chrono::milliseconds step) {
    wait_for_sleeper(*clock_);
    clock_->advance(step);
  }

  test::LogCapture logs_;
  test::RelayStandin relay_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<DonorState> state_ = new_donor_state(core::DaemonConfig{});
  SessionKey key_ = random_session_key();
  SessionKey other_key_ = random_session_key();
  DonorHarness donor_{relay_, home() / "donor.sock", state_, ForwardingTiming{.clock = clock_}};
};

// A call whose frame is longer than the relay's message limit would make the
// relay drop the donor's connection, and every task on it: it is refused
// alone, nothing is sent, and the connection carries the next call.
TEST_F(ForwardingTest, ACallTooLargeForTheRelayIsRefusedAloneAndTheConnectionStays) {
  auto large = tool_params("write");
  large.params = {{"path", "big.bin"}, {"content", std::string(relay::kMaxRelayMessageBytes, 'x')}};
  auto refused = donor_.call<ipc::method::McpDispatchTool>(std::move(large));
  // Reading a 16 MiB request line in the sanitizer build takes a while on a
  // busy machine.
  ASSERT_EQ(refused.wait_for(600s), std::future_status::ready);
  const auto message = remote_error(refused);
  EXPECT_NE(message.find("sending Frame::ToolCall failed: the call takes "), std::string::npos)
      << message;
  EXPECT_NE(message.find("more than the relay's limit of 16777216 bytes"), std::string::npos)
      << message;
  EXPECT_EQ(state_->pending_tool_calls.size(), 0u);

  auto call = donor_.call<ipc::method::McpDispatchTool>(tool_params());
  const auto sent_call = sent<protocol::ToolCallPayload>(0);
  donor_.user().send_text(reply_text<protocol::ToolResultPayload>(
      kForwardedDelegation, sent_call.call_id,
      protocol::ToolResultEnvelope{.success = true, .result = Json{{"ok", true}}, .error = {}},
      key_));
  EXPECT_TRUE(call.get().success);
  EXPECT_EQ(frames_sent(), 1u);
}

TEST_F(ForwardingTest, HookRunCarriesTheUsersDecision) {
  struct Case {
    protocol::HookResultEnvelope answer;
  };
  const Case cases[] = {
      {{HookDecision::allow, std::nullopt, std::nullopt}},
      {{HookDecision::block, std::nullopt, "rm is not allowed here"}},
      {{HookDecision::block, std::nullopt, std::nullopt}},
      {{HookDecision::modify, Json{{"command", "ls -la"}}, std::nullopt}},
      {{HookDecision::modify, std::nullopt, std::nullopt}},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    auto call = donor_.call<ipc::method::HookDispatch>(hook_params(120000));
    const auto run = sent<protocol::HookRunPayload>(index++);
    EXPECT_EQ(run.delegation_id, kForwardedDelegation);
    const auto request = open_call<protocol::HookRunEnvelope>(run, key_);
    EXPECT_EQ(request.hook_id, kForwardedHook.to_string());
    EXPECT_EQ(request.tool_args, hook_params(0).tool_args);
    EXPECT_EQ(request.timeout_ms, 120000u);
    donor_.user().send_text(
        reply_text<protocol::HookResultPayload>(kForwardedDelegation, run.call_id, c.answer, key_));
    const auto result = call.get();
    EXPECT_EQ(result.decision, c.answer.decision);
    EXPECT_EQ(result.modified_args, c.answer.modified_args);
    EXPECT_EQ(result.stderr_text, c.answer.stderr_text);
  }
  EXPECT_EQ(state_->pending_hook_runs.size(), 0u);
}

// A hook may ask the person once it has run: its answer is waited for past
// the hook's own time-out for as long as their question may take, and the
// way back, and no longer.
TEST_F(ForwardingTest, AHooksAnswerIsWaitedForWhileItsQuestionToThePersonIsOpen) {
  // The person answers 8 s after the 5 s hook asked them.
  auto answered = donor_.call<ipc::method::HookDispatch>(hook_params(5000));
  const auto asked = sent<protocol::HookRunPayload>(0);
  pass(5s + 8s);
  donor_.user().send_text(reply_text<protocol::HookResultPayload>(
      kForwardedDelegation, asked.call_id,
      protocol::HookResultEnvelope{HookDecision::allow, std::nullopt, std::nullopt}, key_));
  ASSERT_EQ(answered.get(),
            (ipc::HookDispatchResult{HookDecision::allow, std::nullopt, std::nullopt}));
  ASSERT_EQ(frames_sent(), 1u);

  auto unanswered = donor_.call<ipc::method::HookDispatch>(hook_params(5000));
  const auto run = sent<protocol::HookRunPayload>(1);
  pass(protocol::donor_hook_wait(5000) - 1ms);
  EXPECT_EQ(frames_sent(), 2u);
  pass(1ms);
  EXPECT_EQ(unanswered.get().stderr_text,
            "the person's PreToolUse hook did not answer in time: their machine sent no answer "
            "within 35 s (the hook's own 5000 ms, and the time a question to them may take)");
  EXPECT_EQ(open_call<protocol::ToolCallEnvelope>(sent<protocol::ToolCallPayload>(2), key_),
            (protocol::ToolCallEnvelope{std::string(protocol::kEndCallMethod),
                                        {{"call_id", run.call_id.to_string()}}}));
  EXPECT_EQ(state_->pending_hook_runs.size(), 0u);
}

TEST_F(ForwardingTest, ToolCallCarriesTheUsersResultEvenAFailedOne) {
  const protocol::ToolResultEnvelope answers[] = {
      {true, Json{{"content", "int main() {}"}}, std::nullopt},
      {false, std::nullopt, "no such file"},
      {false, Json("exit 1 output"), std::nullopt},
  };
  std::size_t index = 0;
  for (const auto& answer : answers) {
    auto call = donor_.call<ipc::method::McpDispatchTool>(tool_params());
    const auto frame = sent<protocol::ToolCallPayload>(index++);
    const auto request = open_call<protocol::ToolCallEnvelope>(frame, key_);
    EXPECT_EQ(request.method, "read");
    EXPECT_EQ(request.params, tool_params().params);
    donor_.user().send_text(
        reply_text<protocol::ToolResultPayload>(kForwardedDelegation, frame.call_id, answer, key_));
    const auto result = call.get();
    EXPECT_EQ(result.success, answer.success);
    EXPECT_EQ(result.result, answer.result);
    EXPECT_EQ(result.error, answer.error);
  }
}

TEST_F(ForwardingTest, PermissionGrantForTheSessionIsRememberedOthersAreNot) {
  // allow_once and the denials are passed on and leave nothing behind.
  const protocol::PermissionGrantEnvelope passed_on[] = {
      {PermissionDecision::allow_once, std::nullopt, std::nullopt},
      {PermissionDecision::deny_once, std::nullopt, "not now"},
      {PermissionDecision::deny_forever, 0u, "never"},
  };
  std::size_t index = 0;
  for (const auto& grant : passed_on) {
    auto call = donor_.call<ipc::method::PermissionDispatch>(permission_params("create_issue"));
    const auto frame = sent<protocol::PermissionRequestPayload>(index++);
    const auto request = open_call<protocol::PermissionRequestEnvelope>(frame, key_);
    EXPECT_EQ(request, (protocol::PermissionRequestEnvelope{"github", "create_issue", {}}));
    donor_.user().send_text(reply_text<protocol::PermissionGrantPayload>(
        kForwardedDelegation, frame.call_id, grant, key_));
    const auto result = call.get();
    EXPECT_EQ(result.decision, grant.decision);
    EXPECT_EQ(result.ttl_seconds, grant.ttl_seconds);
    EXPECT_EQ(result.reason, grant.reason);
    EXPECT_EQ(state_->holdings().session_grants, 0u);
  }

  auto call = donor_.call<ipc::method::PermissionDispatch>(permission_params("create_issue"));
  const auto frame = sent<protocol::PermissionRequestPayload>(index++);
  donor_.user().send_text(reply_text<protocol::PermissionGrantPayload>(
      kForwardedDelegation, frame.call_id,
      protocol::PermissionGrantEnvelope{PermissionDecision::allow_for_session, 600u, "ok"}, key_));
  EXPECT_EQ(call.get(),
            (ipc::PermissionDispatchResult{PermissionDecision::allow_for_session, 600u, "ok"}));

  // The same tool, even with the relay down, is answered from the grant;
  // another tool of the same server, and the same tool under another
  // delegation, are asked again: the user was asked about create_issue only.
  state_->clear_relay_sender();
  EXPECT_EQ(
      donor_.call<ipc::method::PermissionDispatch>(permission_params("create_issue")).get(),
      (ipc::PermissionDispatchResult{PermissionDecision::allow_once, std::nullopt,
                                     "cached AllowForSession grant from earlier in this session"}));
  auto other_tool = donor_.call<ipc::method::PermissionDispatch>(permission_params("delete_repo"));
  EXPECT_EQ(remote_error(other_tool), "permission.dispatch failed: relay not connected");
  auto other = donor_.call<ipc::method::PermissionDispatch>(
      permission_params("create_issue", 30000, kOther));
  EXPECT_EQ(remote_error(other), "permission.dispatch failed: relay not connected");
  EXPECT_EQ(frames_sent(), index);
}

// A hook run or tool call past its limit is not left waiting on the user's
// machine for its folders: the user's machine is told that nobody waits for
// it. A permission request runs nothing there and is not told of.
TEST_F(ForwardingTest, UnansweredCallsEndAtTheirLimitAndLateAnswersAreDropped) {
  const auto notice_of = [&](std::size_t index) {
    return open_call<protocol::ToolCallEnvelope>(sent<protocol::ToolCallPayload>(index), key_);
  };
  const auto ending = [](const util::Uuid& call_id) {
    return protocol::ToolCallEnvelope{std::string(protocol::kEndCallMethod),
                                      {{"call_id", call_id.to_string()}}};
  };
  // A hook asking for 120 s runs 60 s at most: it is waited for that long,
  // and for the person's question and the answer's way back. This side
  // knows the hook by its id alone, and names neither it nor a command.
  auto hook = donor_.call<ipc::method::HookDispatch>(hook_params(120000));
  const auto run = sent<protocol::HookRunPayload>(0);
  pass(90s);
  EXPECT_EQ(hook.get(), (ipc::HookDispatchResult{
                            HookDecision::block, std::nullopt,
                            "the person's PreToolUse hook did not answer in time: their machine "
                            "sent no answer within 90 s (the hook's own 60000 ms, and the time a "
                            "question to them may take)"}));
  EXPECT_EQ(notice_of(1), ending(run.call_id));

  auto tool = donor_.call<ipc::method::McpDispatchTool>(tool_params());
  const auto call = sent<protocol::ToolCallPayload>(2);
  pass(120s);
  EXPECT_EQ(remote_error(tool), "mcp.dispatch_tool failed: tool call " + call.call_id.to_string() +
                                    " (read) timed out after 120s; the user's machine was told "
                                    "to end it");
  EXPECT_EQ(notice_of(3), ending(call.call_id));

  // A permission request with no time at all is still sent, then denied.
  const auto denied =
      donor_.call<ipc::method::PermissionDispatch>(permission_params("create_issue", 0)).get();
  EXPECT_EQ(denied, (ipc::PermissionDispatchResult{
                        PermissionDecision::deny_once, std::nullopt,
                        "permission request for github.create_issue timed out after 0 ms; "
                        "defaulting to DenyOnce"}));
  const auto request = sent<protocol::PermissionRequestPayload>(4);
  EXPECT_EQ(frames_sent(), 5u);

  EXPECT_EQ(state_->holdings().pending_calls, 0u);
  donor_.user().send_text(reply_text<protocol::HookResultPayload>(
      kForwardedDelegation, run.call_id, protocol::HookResultEnvelope{HookDecision::allow, {}, {}},
      key_));
  donor_.user().send_text(reply_text<protocol::ToolResultPayload>(
      kForwardedDelegation, call.call_id, protocol::ToolResultEnvelope{true, Json(1), {}}, key_));
  donor_.user().send_text(reply_text<protocol::PermissionGrantPayload>(
      kForwardedDelegation, request.call_id,
      protocol::PermissionGrantEnvelope{PermissionDecision::allow_for_session, {}, {}}, key_));
  // The answers reach the donor after everything sent before them.
  auto after = donor_.call<ipc::method::McpDispatchTool>(tool_params());
  const auto last = sent<protocol::ToolCallPayload>(5);
  donor_.user().send_text(reply_text<protocol::ToolResultPayload>(
      kForwardedDelegation, last.call_id, protocol::ToolResultEnvelope{true, Json(2), {}}, key_));
  EXPECT_EQ(after.get().result, Json(2));

  EXPECT_TRUE(logs_.contains("WARN", "HookResult arrived with no pending dispatcher"));
  EXPECT_TRUE(logs_.contains("WARN", "ToolResult arrived with no pending dispatcher"));
  EXPECT_TRUE(logs_.contains("WARN", "PermissionGrant arrived with no pending dispatcher"));
  EXPECT_EQ(state_->holdings().session_grants, 0u);
}

// A command is waited for as long as the user's machine lets it run; past
// that, the user's machine is told that nobody waits for it, and what the
// ended command printed is still passed on when it comes within the grace.
TEST_F(ForwardingTest, ACommandOutlivingTheWaitIsEndedOnTheUsersMachine) {
  const auto command_params = [] {
    return ipc::McpDispatchToolParams{.delegation_id = kForwardedDelegation,
                                      .method = "bash",
                                      .params = {{"command", "sleep 200"}}};
  };
  const auto notice_of = [&](std::size_t index) {
    return open_call<protocol::ToolCallEnvelope>(sent<protocol::ToolCallPayload>(index), key_);
  };
  const protocol::ToolResultEnvelope ended{
      false, Json{{"exit_code", 137}, {"stderr", ""}, {"stdout", "warming up\n"}},
      "runtime_error: command ended after 1860 s, with all it started, because the donor "
      "stopped waiting for its answer; what it printed until then is below"};

  auto answered = donor_.call<ipc::method::McpDispatchTool>(command_params());
  const auto first = sent<protocol::ToolCallPayload>(0);
  // Longer than any other call waits, the command is still waited for.
  pass(protocol::kCommandAnswerWait - 1ms);
  EXPECT_EQ(frames_sent(), 1u);
  pass(1ms);
  EXPECT_EQ(notice_of(1), (protocol::ToolCallEnvelope{std::string(protocol::kEndCallMethod),
                                                      {{"call_id", first.call_id.to_string()}}}));
  EXPECT_NE(sent<protocol::ToolCallPayload>(1).call_id, first.call_id);
  donor_.user().send_text(
      reply_text<protocol::ToolResultPayload>(kForwardedDelegation, first.call_id, ended, key_));
  const auto result = answered.get();
  EXPECT_EQ(result.error, ended.error);
  EXPECT_EQ(result.result, ended.result);

  // No answer within the grace: the agent hears of the wait and the notice.
  auto unanswered = donor_.call<ipc::method::McpDispatchTool>(command_params());
  const auto second = sent<protocol::ToolCallPayload>(2);
  pass(protocol::kCommandAnswerWait);
  EXPECT_EQ(notice_of(3).params, (Json{{"call_id", second.call_id.to_string()}}));
  pass(protocol::kEndedCommandGrace);
  EXPECT_EQ(remote_error(unanswered), "mcp.dispatch_tool failed: tool call " +
                                          second.call_id.to_string() +
                                          " (bash) timed out after 1860s; the user's machine was "
                                          "told to end it");
  EXPECT_EQ(state_->holdings().pending_calls, 0u);

  // The notice is the donor's own: the agent cannot send one.
  auto forged = donor_.call<ipc::method::McpDispatchTool>(
      ipc::McpDispatchToolParams{.delegation_id = kForwardedDelegation,
                                 .method = std::string(protocol::kEndCallMethod),
                                 .params = {{"call_id", second.call_id.to_string()}}});
  EXPECT_EQ(remote_error(forged), "mcp.dispatch_tool failed: no tool is named 'zembric.end_call'");
  EXPECT_EQ(frames_sent(), 4u);
}

TEST_F(ForwardingTest, AnswerForAnotherDelegationIsRefusedAndTheCallStillWaits) {
  auto call = donor_.call<ipc::method::McpDispatchTool>(tool_params());
  const auto frame = sent<protocol::ToolCallPayload>(0);
  // The other delegation's own key opens its answer: only the binding of the
  // call to its delegation stops it.
  donor_.user().send_text(reply_text<protocol::ToolResultPayload>(
      kOther, frame.call_id, protocol::ToolResultEnvelope{true, Json("forged"), {}}, other_key_));
  auto other_call = donor_.call<ipc::method::McpDispatchTool>(
      {.delegation_id = kOther, .method = "bash", .params = Json::object()});
  const auto other_frame = sent<protocol::ToolCallPayload>(1);
  donor_.user().send_text(reply_text<protocol::ToolResultPayload>(
      kOther, other_frame.call_id, protocol::ToolResultEnvelope{true, Json("theirs"), {}},
      other_key_));
  EXPECT_EQ(other_call.get().result, Json("theirs"));
  EXPECT_TRUE(logs_.contains("WARN", "ToolResult names another delegation than its call"));
  EXPECT_EQ(state_->pending_tool_calls.size(), 1u);

  donor_.user().send_text(reply_text<protocol::ToolResultPayload>(
      kForwardedDelegation, frame.call_id, protocol::ToolResultEnvelope{true, Json("genuine"), {}},
      key_));
  EXPECT_EQ(call.get().result, Json("genuine"));
}

TEST_F(ForwardingTest, AnswerThatDoesNotOpenFailsTheCallAtOnce) {
  struct Case {
    std::string envelope;
    std::string logged;
  };
  const auto sealed_elsewhere =
      protocol::seal_record(protocol::ToolResultEnvelope{true, {}, {}}, *other_key_);
  const auto not_json = util::encode_base64url(key_->seal(util::bytes_of("{} trailing")));
  const Case cases[] = {
      {sealed_elsewhere, "opening tool-result envelope under session key"},
      {sealed_elsewhere + "=", "base64url decoding tool-result envelope"},
      {not_json, "parsing tool-result envelope JSON"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    auto call = donor_.call<ipc::method::McpDispatchTool>(tool_params());
    const auto frame = sent<protocol::ToolCallPayload>(index++);
    std::string text;
    protocol::serialize_frame(
        protocol::Frame(protocol::ToolResultPayload{kForwardedDelegation, frame.call_id, c.envelope,
                                                    util::now_utc()}),
        text);
    donor_.user().send_text(text);
    EXPECT_EQ(remote_error(call),
              "mcp.dispatch_tool failed: tool result channel closed without "
              "delivery");
    const auto errors = logged_errors(logs_.lines(), "tool result decryption failed");
    ASSERT_EQ(errors.size(), index);
    EXPECT_EQ(errors.back(), c.logged);
  }
  EXPECT_EQ(state_->pending_tool_calls.size(), 0u);
}

TEST_F(ForwardingTest, CallsThatCannotBeSentFailBeforeAnythingLeaves) {
  const util::Uuid stranger = util::Uuid::v4();
  auto no_key = donor_.call<ipc::method::HookDispatch>({.delegation_id = stranger,
                                                        .hook_id = kForwardedHook,
                                                        .event = "pretooluse",
                                                        .tool_name = "Bash",
                                                        .tool_args = {},
                                                        .timeout_ms = 10});
  EXPECT_EQ(remote_error(no_key), "hook.dispatch failed: no session key for delegation " +
                                      stranger.to_string() + " \u2014 handshake not yet complete");
  auto bad_event = donor_.call<ipc::method::HookDispatch>(hook_params(10, "pretooluse"));
  EXPECT_EQ(remote_error(bad_event), "hook.dispatch failed: unknown hook event 'pretooluse'");
  state_->clear_relay_sender();
  auto no_relay = donor_.call<ipc::method::McpDispatchTool>(tool_params());
  EXPECT_EQ(remote_error(no_relay), "mcp.dispatch_tool failed: relay not connected");
  EXPECT_EQ(frames_sent(), 0u);
}

TEST_F(ForwardingTest, EndOfDelegationEndsItsWaitingCallsAndGrants) {
  auto grant = donor_.call<ipc::method::PermissionDispatch>(permission_params("create_issue"));
  const auto request = sent<protocol::PermissionRequestPayload>(0);
  donor_.user().send_text(reply_text<protocol::PermissionGrantPayload>(
      kForwardedDelegation, request.call_id,
      protocol::PermissionGrantEnvelope{PermissionDecision::allow_for_session, {}, {}}, key_));
  grant.get();
  auto tool = donor_.call<ipc::method::McpDispatchTool>(tool_params());
  auto hook = donor_.call<ipc::method::HookDispatch>(hook_params(5000));
  auto other = donor_.call<ipc::method::McpDispatchTool>(
      {.delegation_id = kOther, .method = "bash", .params = Json::object()});
  sent_frame(donor_.user(), 3);
  EXPECT_EQ(state_->pending_tool_calls.size(), 2u);

  state_->end_delegation(kForwardedDelegation);
  EXPECT_EQ(remote_error(tool),
            "mcp.dispatch_tool failed: tool result channel closed without delivery");
  EXPECT_EQ(remote_error(hook),
            "hook.dispatch failed: hook result channel closed without delivery");
  const auto holdings = state_->holdings();
  EXPECT_EQ(holdings.pending_calls, 1u);  // the other delegation's
  EXPECT_EQ(holdings.session_grants, 0u);
  EXPECT_EQ(holdings.session_keys, 1u);
  state_->end_delegation(kOther);
  EXPECT_EQ(remote_error(other),
            "mcp.dispatch_tool failed: tool result channel closed without delivery");
  EXPECT_EQ(state_->pending_tool_calls.size(), 0u);
}

}  // namespace
}  // namespace zembric::donor::testing
