// Agent-mode sessions: a plug-in client, played by the test on the relay
// stand-in, sends secure frames through the tunnel; the donor routes them by
// delegation, opens them with the session's key and hands them to the
// session's dispatcher. Bad frames, a session that ends on a fatal frame, a
// replaced session, the end of the delegation, and the limits of what
// sessions hold.

#include "donor/agent_mode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "core/daemon_config.hpp"
#include "donor/donor_harness.hpp"
#include "donor/forwarding_handlers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace zembric::donor::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Most frames here travel under this one delegation, so a test that needs another session or route
// makes its own random id.
const auto kDelegation = util::Uuid::parse("0b6e6a52-0a9d-4c4e-9f5b-3c2d1e0f9a81");
const auto kAgentSession = util::Uuid::parse("2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d");

// Waits for a state the donor reaches on its own thread; false after 10 s.
bool eventually(const std::function<bool()>& reached) {
  // The steady clock keeps the limit unaffected by changes of the wall clock. The state is tested
  // before the deadline, so one already reached returns true without a sleep.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A secure frame as the plug-in writes it: type, big-endian length, sealed
// payload.
std::string secure_frame(std::uint8_t type, std::string_view plaintext, const SessionKey& key) {
  const auto sealed = key->seal(util::bytes_of(plaintext));
  // The header counts the sealed bytes less 24, although the frame carries all of them. For 100
  // sealed bytes it says 76, written 00 00 00 4C, and the whole frame is 5 + 100 = 105 bytes.
  const auto length = static_cast<std::uint32_t>(sealed.size() - 24);
  util::Bytes frame{type, static_cast<std::uint8_t>(length >> 24),
                    static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                    static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  // The tunnel payload is base64url, unlike the dataB64 field inside a chunk, which goes through
  // encode_base64.
  return util::encode_base64url(frame);
}

std::string text_of(const util::Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The frame gets a fresh random second id on each call; the delegation id is what the donor routes
// by, and the sequence is the caller's to choose.
std::string tunnel_text(const util::Uuid& delegation, std::uint64_t sequence, std::string payload) {
  std::string text;
  protocol::serialize_frame(
      protocol::Frame(protocol::TunnelFrame{delegation, util::Uuid::v4(), sequence, payload}),
      text);
  return text;
}

Json chunk(const util::Uuid& tool_call, std::uint32_t seq, std::string source, std::string data,
           bool final, const util::Uuid& session = kAgentSession) {
  // The data is encoded once here for the JSON and again with the whole sealed frame. "hel"
  // becomes "aGVs" in dataB64 before sealing.
  return {{"sessionId", session.to_string()},
          {"toolCallId", tool_call.to_string()},
          {"streamingSeq", seq},
          {"source", std::move(source)},
          {"dataB64", util::encode_base64(util::bytes_of(data))},
          {"final", final}};
}

// Fixture with a donor running on its own thread while the test plays the plug-in. Sending only
// puts a frame on the connection, so a test must wait for a visible effect, a log line or a
// changed state, before it checks the outcome.
class AgentModeTest : public test::TempHomeTest {
 protected:
  // Runs after all members are built, so the donor is already connected when the key is stored.
  AgentModeTest() { state_->store_session_key(kDelegation, key_); }

  void start_session(const util::Uuid& agent_session = kAgentSession,
                     const util::Uuid& delegation = kDelegation) {
    // Blocks until the session has been started, so frames sent after it find their route. That
    // wait also keeps the captured references valid.
    donor_.on_donor([&]() -> async::Task<void> {
      // As the handshake starts it.
      co_await ForwardingFrameHandlers(state_).start_agent_session(delegation, agent_session, key_,
                                                                   *state_->relay_sender());
    });
  }

  // Sends one secure frame through the tunnel.
  void plugin_sends(std::uint8_t type, const Json& payload, const util::Uuid& to = kDelegation) {
    // The sequence runs on through the whole test, whatever the delegation, and the frame is
    // always sealed with key_. A session started here has the same key, so it can open it.
    donor_.user().send_text(tunnel_text(to, sequence_++, secure_frame(type, payload.dump(), key_)));
  }

  bool logged(std::string_view level, std::string_view message) {
    return eventually([&] { return logs_.contains(level, message); });
  }

  // Doesn't wait: call it once the line is known to be there. An empty result means either no such
  // line or a line without an error field.
  std::string last_error_of(std::string_view message) {
    const auto errors = logged_errors(logs_.lines(), message);
    return errors.empty() ? std::string() : errors.back();
  }

  // Looks the runner up afresh, so after a replacement it gives the new session's controller. Null
  // when the delegation has no runner.
  std::shared_ptr<AgentSessionController> session_controller() {
    const auto runner = agent_session_runner(*state_->agent_sessions, kDelegation);
    return runner ? runner->controller() : nullptr;
  }
  // False both when there is no runner and when the runner is there but has stopped dispatching.
  bool session_dispatching() {
    const auto runner = agent_session_runner(*state_->agent_sessions, kDelegation);
    return runner && runner->dispatching();
  }

  // The order of these members matters. The donor is built last, from the relay and the state, and
  // destroyed first, so its thread has been joined before the state, the relay and the log capture
  // go away.
  test::LogCapture logs_;
  test::RelayStandin relay_;
  std::shared_ptr<DonorState> state_ = new_donor_state(core::DaemonConfig{});
  SessionKey key_ = random_session_key();
  std::uint64_t sequence_ = 0;
  DonorHarness donor_{relay_, home() / "donor.sock", state_};
};

TEST_F(AgentModeTest, StreamChunksAreRoutedOpenedAndCollectedPerToolCall) {
  start_session();
  const auto tool_call = util::Uuid::v4();
  // The sequence counts the chunks of the tool call, not of each source: stdout takes 0 and 2,
  // stderr takes 1, and stdout still joins up to "hello".
  plugin_sends(4, chunk(tool_call, 0, "stdout", "hel", false));
  plugin_sends(4, chunk(tool_call, 1, "stderr", "warning", false));
  plugin_sends(4, chunk(tool_call, 2, "stdout", "lo", true));
  const auto controller = session_controller();
  // Waits for the final chunk, not just for the stream, which can be seen as soon as the first
  // chunk is in. The assertion stops the test before an empty result would be dereferenced below.
  ASSERT_TRUE(eventually([&] {
    const auto stream = controller->stream(tool_call);
    return stream && stream->finalised();
  }));
  const auto stream = *controller->stream(tool_call);
  EXPECT_EQ(text_of(stream.stdout_bytes()), "hello");
  EXPECT_EQ(text_of(stream.stderr_bytes()), "warning");

  // Nothing waits for MCP responses or approvals: both are dropped by id, and
  // a standing decision is noted.
  plugin_sends(3, {{"sessionId", kAgentSession.to_string()},
                   {"toolCallId", util::Uuid::v4().to_string()},
                   {"isError", false}});
  plugin_sends(6, {{"approvalId", util::Uuid::v4().to_string()},
                   {"decision", "allow_for_session"},
                   {"reason", "fine"}});
  EXPECT_TRUE(logged("WARN", "McpResponse for unknown tool_call_id - dropping"));
  EXPECT_TRUE(logged("WARN", "ApprovalResponse for unknown approval_id - dropping"));
  EXPECT_EQ(controller->session_decision(), protocol::PermissionDecision::allow_for_session);
  // Answers nobody waits for are no reason to end the session, unlike the fatal frames tested
  // further down.
  EXPECT_TRUE(session_dispatching());
}

TEST_F(AgentModeTest, BadFramesAreDroppedAndTheSessionGoesOn) {
  start_session();
  // The error is compared as a prefix, so a case can leave out the detail that follows it; an
  // empty one matches anything.
  struct Case {
    std::string text;
    std::string message;
    std::string error;
  };
  // No session was started for this id, so its frame fails at the routing, before any key comes
  // into play.
  const auto stranger = util::Uuid::v4();
  // The first two frames open with the key and are refused for their content. The third fails at
  // the base64url decoding because of the added "=", the fourth because it was sealed with another
  // key.
  const Case cases[] = {
      {tunnel_text(kDelegation, 1, secure_frame(5, "{}", key_)),
       "dropping bad inbound agent-mode frame", "unsupported frame type from plugin: 0x05"},
      {tunnel_text(kDelegation, 2, secure_frame(4, "{\"sessionId\": 1}", key_)),
       "dropping bad inbound agent-mode frame", "malformed run-command stream chunk: "},
      {tunnel_text(kDelegation, 3, secure_frame(4, "{}", key_) + "="),
       "failed to decrypt inbound agent-mode tunnel frame", "base64url decode tunnel payload"},
      {tunnel_text(kDelegation, 4, secure_frame(4, "{}", random_session_key())),
       "failed to decrypt inbound agent-mode tunnel frame", "decode_frame on tunnel payload"},
      {tunnel_text(stranger, 5, secure_frame(4, "{}", key_)),
       "TunnelFrame arrived with no matching agent runner \u2014 dropped", ""},
  };
  for (const auto& c : cases) {
    // Cases share messages, so finding the message would not prove that this frame was handled.
    // The second case starts with one such line already logged and waits for a second.
    const auto before = logged_errors(logs_.lines(), c.message).size();
    donor_.user().send_text(c.text);
    ASSERT_TRUE(eventually([&] { return logged_errors(logs_.lines(), c.message).size() > before; }))
        << c.message;
    EXPECT_TRUE(last_error_of(c.message).starts_with(c.error)) << last_error_of(c.message);
  }
  const auto tool_call = util::Uuid::v4();
  // sequence_ is still 0 here, below the 1 to 5 written by hand above, so the test also relies on
  // the donor taking a lower tunnel sequence after higher ones.
  plugin_sends(4, chunk(tool_call, 0, "stdout", "still here", true));
  EXPECT_TRUE(eventually([&] { return session_controller()->stream(tool_call).has_value(); }));
}

TEST_F(AgentModeTest, FatalFrameEndsTheSessionAndItsQueueRefusesLaterFrames) {
  const auto tool_call = util::Uuid::v4();
  auto unpadded = chunk(tool_call, 0, "stdout", "ab", false);
  // The two bytes "ab" encode to "YWI="; without the "=" the JSON is still well formed, and only
  // the decoding of the data can fail.
  unpadded["dataB64"] = "YWI";
  struct Case {
    std::string what;
    std::vector<std::pair<std::uint8_t, Json>> frames;
  };
  // All cases can use the same tool call because each runs on a new session, which holds no
  // streams yet. In the first, chunk 2 arrives where chunk 1 is due.
  const Case cases[] = {
      {"a gap in the stream",
       {{4, chunk(tool_call, 0, "stdout", "a", false)},
        {4, chunk(tool_call, 2, "stdout", "c", false)}}},
      {"a chunk after the final one",
       {{4, chunk(tool_call, 0, "stdout", "a", true)},
        {4, chunk(tool_call, 1, "stdout", "b", false)}}},
      {"base64 without its padding", {{4, unpadded}}},
      {"a chunk of another session",
       {{4, chunk(tool_call, 0, "stdout", "a", false, util::Uuid::v4())}}},
      {"an MCP response of another session",
       {{3,
         {{"sessionId", util::Uuid::v4().to_string()},
          {"toolCallId", tool_call.to_string()},
          {"isError", false}}}}},
  };
  for (const auto& c : cases) {
    start_session();  // each case on a fresh session, replacing the last
    for (const auto& [type, payload] : c.frames) plugin_sends(type, payload);
    // Waiting here keeps a case from replacing the session before its fatal frame has taken
    // effect.
    ASSERT_TRUE(eventually([&] { return !session_dispatching(); })) << c.what;
  }
  // The ended session still has its route, so this frame reaches a closed queue and is refused
  // there, instead of being reported as having no matching runner.
  plugin_sends(4, chunk(tool_call, 1, "stdout", "b", false));
  EXPECT_TRUE(
      logged("WARN", "agent-mode inbound channel send failed; runner likely shutting down"));
  EXPECT_EQ(last_error_of("agent-mode inbound channel send failed; runner likely shutting down"),
            "agent inbound channel closed for " + kDelegation.to_string());
  // A refused frame must not stay in the count, nor may frames queued before the session ended.
  EXPECT_EQ(state_->holdings().agent_queued_frames, 0u);
}

TEST_F(AgentModeTest, LaterSessionOfTheSameDelegationReplacesTheFirst) {
  start_session();
  // Holding the first controller keeps it readable after its session has been displaced.
  const auto first = session_controller();
  const auto second_session = util::Uuid::v4();
  start_session(second_session);
  // No wait is needed: start_session returns only after the donor has started the session, and the
  // displacement is logged by then.
  EXPECT_TRUE(
      logs_.contains("WARN", "agent session runner displaced \u2014 duplicate delegation id"));
  EXPECT_EQ(state_->holdings().agent_sessions, 1u);
  const auto tool_call = util::Uuid::v4();
  // The chunk names the second session, since a chunk of another session would end the one that
  // receives it.
  plugin_sends(4, chunk(tool_call, 0, "stdout", "x", true, second_session));
  EXPECT_TRUE(eventually([&] { return session_controller()->stream(tool_call).has_value(); }));
  EXPECT_FALSE(first->stream(tool_call));
}

TEST_F(AgentModeTest, SessionKeepsBoundedStreamsAndItsEndFreesEverything) {
  start_session();
  // A weak pointer, because a shared one held by the test would keep the controller alive and the
  // expiry check below could not succeed.
  std::weak_ptr<AgentSessionController> controller = session_controller();
  // The bound is inclusive, so one stream more than the limit is asked for: 33 tool calls for a
  // limit of 32. Each has its own id and so needs its own stream.
  for (std::size_t i = 0; i <= kMaxStreamsPerSession; ++i) {
    plugin_sends(4, chunk(util::Uuid::v4(), 0, "stdout", "out", false));
  }
  ASSERT_TRUE(logged("WARN", "dropping bad inbound agent-mode frame"));
  EXPECT_EQ(last_error_of("dropping bad inbound agent-mode frame"),
            "too many command output streams in one session (limit 32)");
  EXPECT_EQ(state_->holdings().agent_streams, kMaxStreamsPerSession);
  // Going over the stream limit costs only the frame; the session goes on with the streams it has.
  EXPECT_TRUE(session_dispatching());

  donor_.on_donor([&]() -> async::Task<void> {
    state_->end_delegation(kDelegation);
    co_return;
  });
  const auto held = state_->holdings();
  // One sum covers the five counts, as it is zero when all of them are.
  EXPECT_EQ(held.agent_sessions + held.agent_routes + held.agent_queued_frames +
                held.agent_streams + held.session_keys,
            0u);
  // The dispatcher lets go of the controller once its cancellation has run.
  EXPECT_TRUE(eventually([&] { return controller.expired(); }));
  // Ending the delegation removes the route as well, so the late frame is reported as unmatched,
  // not as refused by a closed queue.
  plugin_sends(4, chunk(util::Uuid::v4(), 0, "stdout", "late", false));
  EXPECT_TRUE(logged("WARN", "TunnelFrame arrived with no matching agent runner \u2014 dropped"));
}

TEST_F(AgentModeTest, SessionsBeyondTheLimitEndTheOldestWithItsDelegation) {
  // Each session's key is kept for it, as the handshake leaves it.
  std::vector<util::Uuid> delegations;
  // Starts one session more than the limit. kDelegation comes first, which makes it the oldest and
  // the one to be ended; the sessions share one agent session id and differ only by delegation.
  for (std::size_t i = 0; i <= kMaxAgentSessions; ++i) {
    delegations.push_back(i == 0 ? kDelegation : util::Uuid::v4());
    state_->store_session_key(delegations.back(), key_);
    state_->claim_session_key(delegations.back());
    start_session(kAgentSession, delegations.back());
  }
  EXPECT_TRUE(logs_.contains("WARN", "too many agent sessions; ending the oldest"));
  EXPECT_EQ(agent_session_runner(*state_->agent_sessions, kDelegation), nullptr);
  // The key must go with the session. The equal counts below show that session, route and key
  // leave together.
  EXPECT_EQ(state_->session_key(kDelegation), nullptr);
  const auto held = state_->holdings();
  EXPECT_EQ(held.agent_sessions, kMaxAgentSessions);
  EXPECT_EQ(held.agent_routes, kMaxAgentSessions);
  EXPECT_EQ(held.session_keys, kMaxAgentSessions);
  EXPECT_NE(agent_session_runner(*state_->agent_sessions, delegations.back()), nullptr);
}

TEST(AgentSessionController, StreamsOfASessionShareOneOutputBudget) {
  const auto transport =
      new_donor_agent_transport(kDelegation, kDelegation, random_session_key(), {});
  // The controller is driven directly through handle, with no donor, tunnel or queue, so a failure
  // reaches the test as an exception.
  AgentSessionController controller(transport, kAgentSession, /*output_budget=*/8);
  // Builds a frame as it looks once opened: type 4 with plain JSON, nothing sealed.
  const auto frame = [](const Json& payload) {
    const auto text = payload.dump();
    return protocol::DecodedFrame{4, util::Bytes(text.begin(), text.end())};
  };
  const auto first = util::Uuid::v4();
  const auto second = util::Uuid::v4();
  // Five bytes of stdout in one stream and three of stderr in another make 8, exactly the budget,
  // which is still allowed.
  controller.handle(frame(chunk(first, 0, "stdout", "12345", false)));
  controller.handle(frame(chunk(second, 0, "stderr", "678", false)));
  EXPECT_EQ(controller.stream_bytes(), 8u);
  try {
    controller.handle(frame(chunk(first, 1, "stdout", "9", true)));
    ADD_FAILURE() << "a chunk past the session's budget was kept";
  } catch (const protocol::AgentFrameError& error) {
    EXPECT_EQ(error.kind(), protocol::AgentFrameError::Kind::controller);
    EXPECT_STREQ(error.what(),
                 "controller error: frame sink failed: session output exceeds 8 bytes");
  }
  // The refused chunk leaves no trace: the total stays at 8 and the first stream still expects
  // chunk 1.
  EXPECT_EQ(controller.stream_bytes(), 8u);
  EXPECT_EQ(controller.stream(first)->next_sequence(), 1u);
}

TEST(AgentInboundQueue, RefusesFramesBeyondItsCapacityAndAfterClosing) {
  // Counted in frames and in opened bytes.
  AgentInboundQueue bytes_capped(10, 8);
  EXPECT_EQ(bytes_capped.push({4, util::Bytes(5)}), AgentInboundQueue::Push::queued);
  EXPECT_EQ(bytes_capped.push({4, util::Bytes(4)}), AgentInboundQueue::Push::full);
  EXPECT_EQ(bytes_capped.push({4, util::Bytes(3)}), AgentInboundQueue::Push::queued);
  async::Runtime runtime;
  // Takes the oldest frame, of 5 bytes, leaving 3, so the next 4 bytes fit with 7 in all. Had the
  // 3-byte frame gone instead, 5 + 4 would be refused.
  runtime.block_on([&]() -> async::Task<void> { co_await bytes_capped.pop(); });
  EXPECT_EQ(bytes_capped.push({4, util::Bytes(4)}), AgentInboundQueue::Push::queued);

  // Empty payloads leave only the frame count to reach a limit.
  AgentInboundQueue queue(2);
  EXPECT_EQ(queue.push({4, {}}), AgentInboundQueue::Push::queued);
  EXPECT_EQ(queue.push({4, {}}), AgentInboundQueue::Push::queued);
  EXPECT_EQ(queue.push({4, {}}), AgentInboundQueue::Push::full);
  queue.close();
  // The queue is still full here, but being closed takes precedence in the answer.
  EXPECT_EQ(queue.push({4, {}}), AgentInboundQueue::Push::closed);
  // What was queued is still taken after the close, then the end.
  std::size_t taken = 0;
  runtime.block_on([&]() -> async::Task<void> {
    while (co_await queue.pop()) ++taken;
  });
  EXPECT_EQ(taken, 2u);
}

}  // namespace
}  // namespace zembric::donor::testing
