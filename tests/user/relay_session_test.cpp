// One user relay connection against the relay half of the service stand-in:
// every frame kind is dispatched, per-delegation work runs in owned tasks,
// and the session ends with "relay disconnected" after the last frame.

#include "user/relay_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "async/blocking.hpp"
#include "core/session_crypto.hpp"
#include "protocol/frame.hpp"
#include "support/log_capture.hpp"
#include "support/service_standin.hpp"
#include "support/user_relay_play.hpp"
#include "user/result_handlers.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::user {
namespace {

namespace asio = async::asio;
using namespace std::chrono_literals;

std::string wire(protocol::Frame frame) {
  std::string text;
  protocol::serialize_frame(frame, text);
  return text;
}

protocol::Frame state_change(util::Uuid id, std::string state) {
  protocol::TaskStatePayload payload;
  payload.delegation_id = id;
  payload.state = std::move(state);
  return protocol::Frame(payload);
}

// The real result handlers, with handshake starts recorded.
class RecordingHandlers : public DelegationFrameHandlers {
 public:
  using DelegationFrameHandlers::DelegationFrameHandlers;
  async::Task<void> start_handshake(util::Uuid id) override {
    std::scoped_lock lock(mutex);
    handshakes.push_back(id);
    co_return;
  }
  std::mutex mutex;
  std::vector<util::Uuid> handshakes;
};

class UserRelaySessionTest : public test::LocalServiceTest {
 protected:
  async::Runtime runtime_;
  test::LogCapture logs_;
  test::ServiceStandin service_;
  std::shared_ptr<UserDaemonState> state_ =
      std::make_shared<UserDaemonState>(service_.base_url(), runtime_.executor());
  std::shared_ptr<RecordingHandlers> handlers_ = std::make_shared<RecordingHandlers>(state_);

  async::Task<std::string> play(test::RelayScript script) {
    return test::play_user_relay_session(service_, state_, handlers_, std::move(script));
  }
};

TEST_F(UserRelaySessionTest, DispatchesEveryFrameAndEndsAfterTheLastOne) {
  const auto running = util::Uuid::v4();
  const auto matched = util::Uuid::v4();
  const auto expired = util::Uuid::v4();
  const auto answered = util::Uuid::v4();
  std::array<std::uint8_t, 32> key_bytes{};
  key_bytes.fill(9);
  const auto key =
      std::make_shared<const core::SessionKeyBytes>(std::span<const std::uint8_t, 32>(key_bytes));
  state_->delegations.set_session_key(answered, key);
  const auto seal = [&](std::string_view text) {
    return util::encode_base64url(
        core::seal_envelope(std::span<const std::uint8_t, 32>(key_bytes),
                            std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  };

  std::string ended;
  std::string expired_wait;
  runtime_.block_on([&]() -> async::Task<void> {
    ended = co_await play([&](test::RelayPeer& peer) -> async::Task<void> {
      EXPECT_EQ(peer.authorization(), "Bearer relay-test-token");

      peer.send_text(wire(protocol::Frame(protocol::HelloPayload{
          .agent_ids = {}, .heartbeat_interval_secs = 30, .server_time = {}})));
      peer.send_text(wire(state_change(running, "RUNNING")));
      peer.send_text(wire(state_change(running, "running")));  // not a state word: ignored
      peer.send_text(wire(state_change(matched, "MATCHED")));
      peer.send_text(wire(state_change(matched, "MATCHED")));
      peer.send_text(wire(protocol::Frame(
          protocol::RelayErrorFrame{.code = "E", .message = "m", .task_id = std::nullopt})));
      peer.send_text(wire(protocol::Frame(protocol::HeartbeatPayload{})));
      protocol::TaskTokenPayload chunk;
      chunk.delegation_id = answered;
      chunk.text = seal("partial");
      chunk.encrypted = true;
      peer.send_text(wire(protocol::Frame(chunk)));
      protocol::TaskResultPayload result;
      result.delegation_id = answered;
      result.encrypted_envelope = seal("final");
      peer.send_text(wire(protocol::Frame(result)));
      // A waiter for a delegation that the service gives up on hears it.
      async::TaskGroup waits(co_await asio::this_coro::executor);
      // Named: the closure must outlive the task it starts.
      auto work2 = [&]() -> async::Task<void> {
        try {
          co_await state_->delegations.await_result(expired, 20s);
        } catch (const util::Error& e) {
          expired_wait = e.what();
        }
      };
      waits.spawn(work2());
      peer.send_text(wire(state_change(expired, "EXPIRED")));
      const auto answer = co_await state_->delegations.await_result(answered, 20s);
      EXPECT_EQ(answer ? answer->result : "", "final");
      co_await waits.join();  // the expired wait has heard its end
    });
  });
  EXPECT_EQ(ended, "relay disconnected");
  EXPECT_EQ(state_->delegation_phase(running), "running");
  EXPECT_EQ(state_->delegation_phase(matched), "connecting");
  EXPECT_EQ(state_->delegation_phase(expired), "failed");
  EXPECT_EQ(handlers_->handshakes, (std::vector<util::Uuid>{matched, matched}));
  EXPECT_EQ(state_->delegations.peek_output(answered, 0).text, "partial");
  EXPECT_EQ(expired_wait, "delegation " + expired.to_string() + " ended without a result: EXPIRED");
  // Its own field "message" shadows the event's message in the parsed line.
  const auto lines = logs_.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find(R"("level":"ERROR","fields":{"message":"relay error","code":"E")") !=
           std::string::npos;
  }));
  EXPECT_TRUE(logs_.contains("WARN", "unexpected frame type in user mode"));
  EXPECT_TRUE(logs_.contains("INFO", "user channel hello"));
  if (HasFailure()) {
    for (const auto& line : logs_.lines()) std::cerr << line;
  }
}

TEST_F(UserRelaySessionTest, ARefusedUpgradeReadsAsA404AndAFailedHandlerOnlyWarns) {
  service_.relay().refuse_upgrades(404, "Not Found");
  std::exception_ptr failure;
  runtime_.block_on([&]() -> async::Task<void> {
    async::TaskGroup tasks(co_await asio::this_coro::executor);
    try {
      co_await run_user_relay_session({.relay_url = service_.base_url() + "/ws/user",
                                       .access_token = "relay-test-token",
                                       .state = state_,
                                       .handlers = handlers_,
                                       .tasks = tasks.spawner()});
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(util::error_chain(failure).front(), "connecting to relay");
  EXPECT_TRUE(is_http_404_error(failure)) << util::error_chain_text(failure);
}

TEST_F(UserRelaySessionTest, AFailingFrameTaskLogsAWarningAndTheConnectionGoesOn) {
  const auto id = util::Uuid::v4();
  std::string ended;
  runtime_.block_on([&]() -> async::Task<void> {
    ended = co_await play([&](test::RelayPeer& peer) -> async::Task<void> {
      protocol::HandshakeReplyPayload reply;
      reply.delegation_id = id;
      peer.send_text(wire(protocol::Frame(reply)));
      peer.send_text(wire(state_change(id, "RUNNING")));
      co_return;
    });
  });
  EXPECT_EQ(ended, "relay disconnected");
  EXPECT_EQ(state_->delegation_phase(id), "running");
  EXPECT_TRUE(logs_.contains("WARN", "handshake completion failed"));
}

}  // namespace
}  // namespace zembric::user
