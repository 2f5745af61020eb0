// One donor relay connection against the relay stand-in: the frames it
// handles itself, the handshake it answers (checked as the user side
// checks it), the agents it answers for, and how it ends.

#include "donor/relay_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "async/outcome.hpp"
#include "async/task_group.hpp"
#include "core/device_key.hpp"
#include "core/session_crypto.hpp"
#include "donor/donor_fixture.hpp"
#include "donor/donor_harness.hpp"
#include "support/background_process.hpp"
#include "support/relay_standin.hpp"
#include "util/base64.hpp"

namespace zembric::donor {
namespace {

using namespace std::chrono_literals;
using testing::DonorTest;
using testing::uuid;

std::string frame_text(protocol::Frame frame) {
  std::string text;
  protocol::serialize_frame(frame, text);
  return text;
}

// The caller keeps the user's key pair, so it can derive its own copy of the session key from the
// donor's reply. Sending the same delegation id again makes a rehandshake.
protocol::DelegationRequestPayload request_for(const util::Uuid& delegation,
                                               const util::Uuid& agent,
                                               const core::X25519KeyPair& user) {
  protocol::DelegationRequestPayload request;
  request.delegation_id = delegation;
  request.agent_id = agent;
  request.user_eph_pub = util::encode_base64url(user.public_key);
  request.user_sig = "";
  request.forwarded_at = util::now_utc();
  return request;
}

class DonorConnectionTest : public DonorTest {
 protected:
  DonorConnectionTest() {
    config_.relay_url = "http://127.0.0.1:9";
    device_key_ = std::make_shared<const core::DeviceKeyPair>(core::load_or_create_device_key());
  }

  // A connection to the stand-in relay with the fixture's state.
  DonorConnection connection(std::string token, async::TaskGroup& tasks) {
    // The result points at config_ and holds a spawner of the given group, so it must not be used
    // after the fixture or that group is gone. The empty executor is enough for tests that assign
    // no task; a test that does sets its own before running the connection.
    return DonorConnection{.relay_url = relay_.url("/ws/donor"),
                           .access_token = std::move(token),
                           .device_key = device_key_,
                           .state = state_,
                           .config = &config_,
                           .capacity = capacity_,
                           .handlers = std::make_shared<DonorFrameHandlers>(),
                           .tasks = tasks.spawner(),
                           .executor = {},
                           .options = {},
                           .connected_at = nullptr,
                           .clock = async::steady_clock()};
  }

  // Runs one connection while `script` drives the relay's side on its own
  // thread; returns the connection's error.
  std::string run_connection(std::function<void(test::RelayPeer&)> script,
                             std::string token = "relay-test-token") {
    std::string ended;
    // The relay calls block, so they get their own thread while run() drives the donor's
    // coroutine.
    std::thread driver([&] {
      auto* peer = relay_.next_peer(20s);
      if (!peer) {
        ADD_FAILURE() << "the donor never connected";
        return;
      }
      script(*peer);
    });
    run([&]() -> async::Task<void> {
      async::TaskGroup tasks(co_await async::asio::this_coro::executor);
      // capture turns a thrown error into a value, so the join below is reached after a failed
      // connection too.
      auto outcome = co_await async::capture(run_donor_relay_connection(connection(token, tasks)));
      ended = outcome ? "ended without error" : util::error_chain_text(outcome.error());
      co_await tasks.join();
    });
    // The script writes to the test's locals through references; joining here completes those
    // writes before the test reads them.
    driver.join();
    return ended;
  }

  test::RelayStandin relay_;
  // Has to stay above state_, whose initializer reads it: members are initialized in the order
  // they are declared.
  core::DaemonConfig config_;
  std::shared_ptr<DonorState> state_ = new_donor_state(config_);
  std::shared_ptr<account::CapacityRegistry> capacity_ = open_capacity();
  std::shared_ptr<const core::DeviceKeyPair> device_key_;
};

TEST_F(DonorConnectionTest, AnswersTheHandshakeOfItsOwnAgentOnlyAndEndsWhenTheRelayCloses) {
  const auto agent = uuid(1, 0xA0);
  // One user key serves all three requests, so a difference between the two replies has to come
  // from the donor's side.
  const auto user = core::generate_x25519_key_pair();
  std::vector<std::string> replies;
  bool sender_published = false;
  const auto ended = run_connection([&](test::RelayPeer& peer) {
    sender_published = test::wait_until([&] { return state_->relay_sender().has_value(); });
    peer.send_text(frame_text(protocol::HelloPayload{
        .agent_ids = {agent}, .heartbeat_interval_secs = 30, .server_time = util::now_utc()}));
    peer.send_text(frame_text(request_for(uuid(7), uuid(2, 0xA0), user)));  // not ours
    peer.send_text(frame_text(request_for(uuid(8), agent, user)));
    peer.send_text(frame_text(request_for(uuid(8), agent, user)));  // a rehandshake
    // Three requests lead to two replies, so this waits for the second reply before the relay
    // closes.
    peer.wait_for_count(test::RelayEvent::Kind::text, 2);
    replies = peer.texts();
    peer.close();
  });
  EXPECT_EQ(ended, "relay disconnected");
  EXPECT_TRUE(sender_published);
  // Once the connection has ended, the state no longer offers its sender.
  EXPECT_FALSE(state_->relay_sender().has_value());

  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(state_->session_key(uuid(7)), nullptr);
  const auto stored = state_->session_key(uuid(8));
  ASSERT_NE(stored, nullptr);
  // The second handshake replaced the first key, so the last reply is the one that belongs to the
  // stored key.
  const auto reply = protocol::deserialize_frame_text(replies.back());
  const auto& payload = std::get<protocol::HandshakeReplyPayload>(reply.payload());
  EXPECT_EQ(payload.delegation_id, uuid(8));
  EXPECT_EQ(payload.task_id, uuid(8));
  // Unpadded base64url carries 6 bits a character: the 256 bits of an X25519 key need 43
  // characters (42 would hold 252), and the 512 bits of an Ed25519 signature need 86.
  EXPECT_EQ(payload.donor_eph_pub.size(), 43u);
  EXPECT_EQ(payload.donor_sig.size(), 86u);
  EXPECT_NE(replies.front(), replies.back());  // a fresh donor key each time

  // The user side: the signature over id | donor key | user key, and the
  // same session key.
  const auto id = uuid(8).bytes();
  const auto donor_key = core::decode_x25519_public_key_b64(payload.donor_eph_pub);
  const auto signature = core::decode_ed25519_signature_b64(payload.donor_sig);
  EXPECT_TRUE(core::verify_handshake_reply(device_key_->public_key, id, donor_key, user.public_key,
                                           signature));
  // The same signature with the two public keys swapped has to fail, which shows that their order
  // is part of what was signed.
  EXPECT_FALSE(core::verify_handshake_reply(device_key_->public_key, id, user.public_key, donor_key,
                                            signature));
  // The user combines its private key with the donor's public key and the delegation id. Opening
  // what the stored key sealed then shows that both sides arrived at the same key.
  const auto user_side = core::derive_user_side_session_key(user, payload.donor_eph_pub, id);
  const std::string secret = "sealed by the donor";
  const auto sealed =
      stored->seal(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  const auto opened = core::open_envelope(user_side.key.span(), sealed);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), secret);

  EXPECT_TRUE(logs_.contains(
      "WARN", "refusing delegation request for an agent this relay connection does not serve"));
  EXPECT_TRUE(logs_.contains("INFO", "session key established (donor side)"));
  EXPECT_TRUE(logs_.contains("INFO", "session key rotated (donor side rehandshake)"));
  EXPECT_TRUE(logs_.contains("INFO", "donor channel ready"));
}

TEST_F(DonorConnectionTest, APaddedOrShortUserKeyGetsNoReplyAndNoKey) {
  const auto agent = uuid(1, 0xA0);
  const auto user = core::generate_x25519_key_pair();
  std::vector<std::string> seen;
  run_connection([&](test::RelayPeer& peer) {
    peer.send_text(frame_text(protocol::HelloPayload{
        .agent_ids = {agent}, .heartbeat_interval_secs = 30, .server_time = util::now_utc()}));
    auto padded = request_for(uuid(3), agent, user);
    // Padded base64 would write the same key as these 43 characters plus one "=". It is refused
    // all the same, so the unpadded form is required.
    padded.user_eph_pub += "=";
    auto short_key = request_for(uuid(4), agent, user);
    // 31 bytes encode cleanly but are one short of an X25519 key, so a correct encoding alone is
    // not enough.
    short_key.user_eph_pub = util::encode_base64url(std::string(31, 'k'));
    peer.send_text(frame_text(padded));
    peer.send_text(frame_text(short_key));
    // A valid one after them shows the two were handled and dropped.
    peer.send_text(frame_text(request_for(uuid(5), agent, user)));
    peer.wait_for_count(test::RelayEvent::Kind::text, 1);
    seen = peer.texts();
    peer.close();
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(state_->session_key(uuid(3)), nullptr);
  EXPECT_EQ(state_->session_key(uuid(4)), nullptr);
  EXPECT_NE(state_->session_key(uuid(5)), nullptr);
  // Both bad keys must be reported with the same error text; the count shows that neither was
  // dropped silently.
  std::size_t failures = 0;
  for (const auto& line : logs_.lines()) {
    const auto event = nlohmann::json::parse(line);
    if (event["fields"]["message"] == "donor handshake handling failed") {
      EXPECT_EQ(event["fields"]["error"], "parsing user_eph_pub");
      ++failures;
    }
  }
  EXPECT_EQ(failures, 2u);
}

TEST_F(DonorConnectionTest, SettingsUpdatesAreClampedAndUnexpectedFramesDropped) {
  run_connection([&](test::RelayPeer& peer) {
    protocol::SettingsUpdatePayload update;
    // More than 8 bits can hold: 300 is expected to end up as 255, not to wrap to 44.
    update.max_concurrent_total = 300;
    update.quiet_hours_start = 22;
    // An hour outside the day is not clamped; it reaches the settings as the text "-1".
    update.quiet_hours_end = -1;
    update.daily_token_budget = 500000;
    peer.send_text(frame_text(update));
    // A task result is a frame that the donor itself sends, so receiving one is expected to give a
    // warning and leave the connection up.
    peer.send_text(frame_text(protocol::TaskResultPayload{}));
    peer.send_text(frame_text(protocol::ControlMessage::drain));
    // Nothing comes back for these; the connection keeps reading until the
    // close.
    test::wait_until([&] { return logs_.contains("INFO", "received control message"); });
    peer.close();
  });
  const auto settings = state_->settings();
  EXPECT_EQ(settings.max_concurrent, 255);
  EXPECT_EQ(settings.quiet_hours_start, std::optional<std::string>("22"));
  EXPECT_EQ(settings.quiet_hours_end, std::optional<std::string>("-1"));
  EXPECT_EQ(settings.daily_token_budget, std::optional<std::uint64_t>(500000));
  for (const auto& [family, tracker] : capacity_->trackers) {
    EXPECT_EQ(account::capacity_daily_budget(*tracker), std::optional<std::uint64_t>(500000))
        << family;
  }
  EXPECT_TRUE(logs_.contains("WARN", "unexpected frame in donor mode"));
}

// A task outlives the connection that accepted it when the relay drops that
// connection: its result and receipt go out on the connection that is up
// when the task ends, not into the ended one.
TEST_F(DonorConnectionTest, AResultThatOutlivesItsConnectionGoesOutOnTheNextOne) {
  const auto agent = uuid(1, 0xA0);
  const auto task_id = uuid(9);
  const auto key = testing::random_session_key();
  // Stored by hand in place of a handshake. The task id doubles as the id under which the session
  // key is looked up.
  state_->store_session_key(task_id, key);
  protocol::TaskAssignment assignment;
  assignment.task_id = task_id;
  assignment.agent_id = agent;
  assignment.model = "claude-sonnet-4-6";

  async::Event finish;
  std::vector<std::string> after_reconnect;
  std::thread driver([&] {
    auto* first = relay_.next_peer(20s);
    ASSERT_NE(first, nullptr);
    first->send_text(frame_text(protocol::HelloPayload{
        .agent_ids = {agent}, .heartbeat_interval_secs = 30, .server_time = util::now_utc()}));
    first->send_text(frame_text(assignment));
    first->wait_for_count(test::RelayEvent::Kind::text, 1);  // task_accepted
    first->drop();
    auto* second = relay_.next_peer(20s);
    ASSERT_NE(second, nullptr);
    // The task is held until the second connection has arrived, so its result cannot have gone out
    // on the first.
    finish.set();
    second->wait_for_count(test::RelayEvent::Kind::text, 2);
    after_reconnect = second->texts();
    second->close();
  });
  run([&]() -> async::Task<void> {
    // One group spans both connections. With a group for each, the task accepted on the first
    // would have to be joined or cancelled before the second could start.
    async::TaskGroup tasks(co_await async::asio::this_coro::executor);
    for (int connected = 0; connected < 2; ++connected) {
      auto link = connection("relay-test-token", tasks);
      link.executor = [&](const runner::AssignedTask&) -> async::Task<runner::TaskRunOutcome> {
        co_await finish.wait();
        co_return runner::TaskRunOutcome{.output = "the answer", .exit_code = 0};
      };
      co_await async::capture(run_donor_relay_connection(std::move(link)));
    }
    co_await tasks.join();
  });
  driver.join();

  ASSERT_EQ(after_reconnect.size(), 2u);
  const auto result = protocol::deserialize_frame_text(after_reconnect[0]);
  const auto& payload = std::get<protocol::TaskResultPayload>(result.payload());
  EXPECT_EQ(payload.task_id, task_id);
  const auto opened = key->open(util::decode_base64url(payload.encrypted_envelope));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "the answer");
  EXPECT_TRUE(std::holds_alternative<protocol::TaskReceipt>(
      protocol::deserialize_frame_text(after_reconnect[1]).payload()));
  EXPECT_FALSE(logs_.contains("WARN", "failed to send Frame::TaskResult"));
}

TEST_F(DonorConnectionTest, ATokenThatCannotBeAHeaderFailsBeforeConnecting) {
  std::string ended;
  run([&]() -> async::Task<void> {
    async::TaskGroup tasks(co_await async::asio::this_coro::executor);
    auto outcome =
        co_await async::capture(run_donor_relay_connection(connection("bad\ntoken", tasks)));
    // error() is read without a check because a line break cannot appear in an HTTP header value,
    // so this connection has to fail.
    ended = util::error_chain_text(outcome.error());
  });
  EXPECT_TRUE(ended.starts_with("connecting to relay")) << ended;
  EXPECT_NE(ended.find("formatting authorization header"), std::string::npos) << ended;
  // The header is built before dialling, so the relay has not even seen a connection.
  EXPECT_EQ(relay_.accepted_connections(), 0u);
}

}  // namespace
}  // namespace zembric::donor
