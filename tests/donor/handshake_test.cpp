// The handshake's seam to agent mode and its failure after the key is kept.

#include "donor/handshake.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "async/outcome.hpp"
#include "core/device_key.hpp"
#include "core/session_crypto.hpp"
#include "donor/donor_fixture.hpp"
#include "util/base64.hpp"

namespace zembric::donor {
namespace {

using testing::DonorTest;
using testing::uuid;

// Hands a delegation request straight to handle_delegation_request over a relay whose frames the
// tests can wait for, then checks what is left in the donor state, the log and the agent handlers.
// The handlers record the call in place of starting a session. State, device key and handlers are
// held by shared pointers, so the tests can inspect them once the handling coroutine has finished.
class RecordingHandlers final : public DonorFrameHandlers {
 public:
  async::Task<bool> start_agent_session(util::Uuid delegation_id, util::Uuid agent_session_id,
                                        SessionKey key, relay::RelaySender) override {
    started.emplace_back(delegation_id, agent_session_id);
    had_key = key != nullptr;
    co_return true;
  }
  std::vector<std::pair<util::Uuid, util::Uuid>> started;
  bool had_key = false;
};

class HandshakeTest : public DonorTest {
 protected:
  // The private half of the generated user key is dropped here, so these tests can check that a
  // session key exists but cannot derive the user's copy of it.
  protocol::DelegationRequestPayload request(std::optional<util::Uuid> agent_session) {
    protocol::DelegationRequestPayload payload;
    payload.delegation_id = uuid(9);
    payload.agent_id = uuid(1, 0xA0);
    payload.user_eph_pub = util::encode_base64url(core::generate_x25519_key_pair().public_key);
    payload.forwarded_at = util::now_utc();
    payload.agent_session_id = agent_session;
    return payload;
  }

  std::shared_ptr<DonorState> state_ = new_donor_state(core::DaemonConfig{});
  std::shared_ptr<const core::DeviceKeyPair> key_ =
      std::make_shared<const core::DeviceKeyPair>(core::load_or_create_device_key());
  std::shared_ptr<RecordingHandlers> handlers_ = std::make_shared<RecordingHandlers>();
};

TEST_F(HandshakeTest, AnAgentSessionStartsAfterTheKeyAndBeforeTheReply) {
  with_relay([&](relay::RelaySender& sender) -> async::Task<void> {
    co_await handle_delegation_request(
        request(uuid(5)),
        HandshakeContext{
            .state = state_, .sender = sender, .device_key = key_, .handlers = handlers_});
    co_await until_sent(1);
  });
  ASSERT_TRUE(wait_for_frames(1));
  ASSERT_EQ(handlers_->started.size(), 1u);
  EXPECT_EQ(handlers_->started[0], std::make_pair(uuid(9), uuid(5)));
  EXPECT_TRUE(handlers_->had_key);
  const auto infos = logs_.messages("INFO");
  // std::find gives the end for a missing message, so its index then equals infos.size().
  const auto at = [&](std::string_view message) {
    return std::find(infos.begin(), infos.end(), message) - infos.begin();
  };
  EXPECT_LT(at("session key established (donor side)"),
            at("donor side agent-mode runner started for delegation"));
  // A missing start message would pass the comparison above: with 3 entries and the key message at
  // 0 it would read 0 < 3, while here 3 < 3 fails.
  EXPECT_LT(at("donor side agent-mode runner started for delegation"),
            static_cast<std::ptrdiff_t>(infos.size()));
}

TEST_F(HandshakeTest, WithoutAnAgentSessionNothingIsStarted) {
  with_relay([&](relay::RelaySender& sender) -> async::Task<void> {
    co_await handle_delegation_request(
        request(std::nullopt),
        HandshakeContext{
            .state = state_, .sender = sender, .device_key = key_, .handlers = handlers_});
    co_await until_sent(1);
  });
  ASSERT_TRUE(wait_for_frames(1));
  EXPECT_TRUE(handlers_->started.empty());
  EXPECT_FALSE(logs_.contains("INFO", "donor side agent-mode runner started for delegation"));
}

TEST_F(HandshakeTest, AClosedRelayKeepsTheKeyAndLogsTheSend) {
  with_relay([&](relay::RelaySender& sender) -> async::Task<void> {
    socket_->fail_writes("gone");
    // A send may still succeed after the socket starts failing, so drain frames go out until one
    // send reports an error. The handshake then starts with a relay known to refuse frames.
    while ((co_await async::capture(
        relay::send_frame_to_relay(sender, protocol::Frame(protocol::ControlMessage::drain))))) {
    }
    co_await handle_delegation_request(
        request(std::nullopt),
        HandshakeContext{
            .state = state_, .sender = sender, .device_key = key_, .handlers = handlers_});
  });
  // The reply could not be sent, so the key must have been stored independently of that send.
  EXPECT_NE(state_->session_key(uuid(9)), nullptr);
  // Makes the test fail when no line matches, which the check inside the loop alone would let
  // pass.
  bool logged = false;
  for (const auto& line : logs_.lines()) {
    const auto event = nlohmann::json::parse(line);
    if (event["fields"]["message"] == "donor handshake handling failed") {
      EXPECT_EQ(event["fields"]["error"], "sending HandshakeReply through relay");
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zembric::donor
