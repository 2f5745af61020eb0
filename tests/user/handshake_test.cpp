// The user side of the session-key handshake against the service stand-in,
// with the donor's side played by the test through the project's own crypto.

#include "user/handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/task_group.hpp"
#include "core/session_crypto.hpp"
#include "support/log_capture.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "user/result_handlers.hpp"
#include "user/task_start.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::user {
namespace {

using namespace std::chrono_literals;

class HandshakeTest : public test::TempHomeTest {
 protected:
  void run(std::function<async::Task<void>()> body) { runtime_.block_on(std::move(body)); }

  std::string failure_of(std::function<async::Task<void>()> body) {
    std::string text;
    run([&]() -> async::Task<void> {
      try {
        co_await body();
      } catch (const std::exception&) {
        text = util::error_chain_text(std::current_exception());
      }
    });
    return text;
  }

  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  async::Runtime runtime_;
  test::LogCapture logs_;
  test::ServiceStandin service_;
  std::shared_ptr<UserDaemonState> state_ =
      std::make_shared<UserDaemonState>(service_.base_url(), runtime_.executor());
  std::shared_ptr<const core::DeviceKeyPair> device_key_ =
      std::make_shared<const core::DeviceKeyPair>(core::load_or_create_device_key());
  DelegationFrameHandlers handlers_{state_, device_key_, 200ms};
  util::Uuid id_ = util::Uuid::v4();
};

TEST_F(HandshakeTest, SignedKeyGoesOutAndTheDonorsReplyGivesTheSameSessionKey) {
  service_.on("POST", "/delegations/*/handshake", test::StandinResponse::json(200, "{}"));
  state_->set_access_token("user-token");
  state_->delegations.hold(id_);
  run([&]() -> async::Task<void> { co_await handlers_.start_handshake(id_); });

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/delegations/" + id_.to_string() + "/handshake");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer user-token");
  const auto body = nlohmann::json::parse(requests[0].body);
  const auto user_pub = util::decode_base64url(body.at("userEphPub").get<std::string>());
  const auto signature = util::decode_base64url(body.at("userSig").get<std::string>());
  ASSERT_EQ(user_pub.size(), 32u);
  ASSERT_EQ(signature.size(), 64u);
  util::Bytes message(id_.bytes().begin(), id_.bytes().end());
  message.insert(message.end(), user_pub.begin(), user_pub.end());
  EXPECT_TRUE(core::verify_device_signature(
      device_key_->public_key, message, std::span<const std::uint8_t, 64>(signature.data(), 64)));

  // The donor answers with its own ephemeral key and derives its side.
  const auto donor = core::generate_x25519_key_pair();
  const std::span<const std::uint8_t, 32> user_pub_span(user_pub.data(), 32);
  const auto donor_key =
      core::derive_session_key(donor, user_pub_span, std::span<const std::uint8_t, 16>(id_.bytes()),
                               user_pub_span, std::span<const std::uint8_t, 32>(donor.public_key));
  protocol::HandshakeReplyPayload reply;
  reply.delegation_id = id_;
  reply.task_id = id_;
  reply.donor_eph_pub = util::encode_base64url(donor.public_key);
  run([&]() -> async::Task<void> { co_await handlers_.complete_handshake(reply); });
  const auto key = state_->delegations.session_key(id_);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(std::ranges::equal(key->span(), donor_key.span()));

  // The same reply again finds no pair waiting.
  EXPECT_EQ(failure_of([&] { return handlers_.complete_handshake(reply); }),
            "HandshakeReply for delegation " + id_.to_string() +
                " has no matching pending keypair — out-of-order or duplicate reply?");
}

TEST_F(HandshakeTest, OnlyDelegationsThisDaemonHoldsAreHandshakenAndRefusalsAreErrors) {
  service_.on("POST", "/delegations/*/handshake", test::StandinResponse::text(503, "busy"));
  run([&]() -> async::Task<void> { co_await handlers_.start_handshake(id_); });
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(logs_.contains("INFO", "handshake not started: the delegation is not one of ours"));

  state_->delegations.hold(id_);
  EXPECT_EQ(failure_of([&] { return handlers_.start_handshake(id_); }),
            "handshake POST failed: HTTP 503 Service Unavailable: busy");
  // The refused pair is gone: a reply for it finds nothing to derive with.
  protocol::HandshakeReplyPayload reply;
  reply.delegation_id = id_;
  reply.task_id = id_;
  reply.donor_eph_pub = util::encode_base64url(core::generate_x25519_key_pair().public_key);
  EXPECT_EQ(failure_of([&] { return handlers_.complete_handshake(reply); }),
            "HandshakeReply for delegation " + id_.to_string() +
                " has no matching pending keypair — out-of-order or duplicate reply?");
}

// A post that reaches nobody names the URL it went to; the handshake's pair
// stays for a reply that may still come.
TEST_F(HandshakeTest, PostsThatReachNobodyNameTheirUrl) {
  state_ = std::make_shared<UserDaemonState>("http://127.0.0.1:1", runtime_.executor());
  state_->delegations.hold(id_);
  DelegationFrameHandlers handlers{state_, device_key_, 200ms};
  const std::string delegation = "http://127.0.0.1:1/delegations/" + id_.to_string();
  EXPECT_TRUE(failure_of([&] {
                return handlers.start_handshake(id_);
              }).starts_with("POST " + delegation + "/handshake: "));
  protocol::HandshakeReplyPayload reply;
  reply.delegation_id = id_;
  reply.task_id = id_;
  reply.donor_eph_pub = util::encode_base64url(core::generate_x25519_key_pair().public_key);
  EXPECT_EQ(failure_of([&] { return handlers.complete_handshake(reply); }), "");
  EXPECT_NE(state_->delegations.session_key(id_), nullptr);

  EXPECT_TRUE(failure_of([&] {
                return post_task_envelope(
                    state_, id_, {.envelope_b64 = "sealed", .escrow_b64 = {}, .turn_plan = {}});
              }).starts_with("POST " + delegation + "/envelope: "));
}

TEST_F(HandshakeTest, AReplyWithAnUnusableDonorKeyUsesUpThePairAndLeavesTheSubmission) {
  service_.on("POST", "/delegations/*/handshake", test::StandinResponse::json(200, "{}"));
  state_->delegations.hold(id_);
  state_->delegations.stash_submission(id_, {.prompt = "p"});
  const auto donor_pub = util::encode_base64url(core::generate_x25519_key_pair().public_key);
  for (const auto& unusable : {donor_pub + "=", donor_pub.substr(0, 42)}) {
    SCOPED_TRACE(unusable);
    run([&]() -> async::Task<void> { co_await handlers_.start_handshake(id_); });
    protocol::HandshakeReplyPayload reply;
    reply.delegation_id = id_;
    reply.task_id = id_;
    reply.donor_eph_pub = unusable;
    EXPECT_TRUE(failure_of([&] {
                  return handlers_.complete_handshake(reply);
                }).starts_with("deriving user-side session key: "));
    EXPECT_EQ(state_->delegations.session_key(id_), nullptr);
    reply.donor_eph_pub = donor_pub;
    EXPECT_TRUE(failure_of([&] { return handlers_.complete_handshake(reply); })
                    .ends_with("has no matching pending keypair — out-of-order or duplicate "
                               "reply?"));
  }
  const auto stashed = state_->delegations.take_submission(id_);
  ASSERT_TRUE(stashed.has_value());
  EXPECT_EQ(stashed->prompt, "p");
}

// The service may report the match before the submission's answer was read:
// a hold that comes while the match waits still starts the handshake.
TEST_F(HandshakeTest, AMatchThatOvertakesTheSubmissionStartsOnceItIsHeld) {
  service_.on("POST", "/delegations/*/handshake", test::StandinResponse::json(200, "{}"));
  DelegationFrameHandlers patient{state_, device_key_, 20s};
  run([&]() -> async::Task<void> {
    co_await async::with_task_group(co_await async::asio::this_coro::executor,
                                    [&](async::TaskGroup& group) -> async::Task<void> {
                                      group.spawn(patient.start_handshake(id_));
                                      // Let the match find the delegation not held yet.
                                      async::asio::steady_timer later(
                                          co_await async::asio::this_coro::executor, 100ms);
                                      co_await later.async_wait(async::asio::use_awaitable);
                                      state_->delegations.hold(id_);
                                      co_await group.join();
                                    });
  });
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_TRUE(logs_.contains("INFO", "handshake POSTed, awaiting reply"));
}

}  // namespace
}  // namespace zembric::user
