#include "user/handshake.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/session_crypto.hpp"
#include "http/errors.hpp"
#include "log/log.hpp"
#include "user/log_target.hpp"
#include "user/service_calls.hpp"
#include "user/task_start.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::user {

async::Task<void> start_delegation_handshake(std::shared_ptr<UserDaemonState> state,
                                             std::shared_ptr<const core::DeviceKeyPair> device_key,
                                             util::Uuid id, std::chrono::milliseconds hold_wait) {
  if (!co_await state->delegations.wait_until_held(id, hold_wait)) {
    ZLOG_INFO(kUserLogTarget, "handshake not started: the delegation is not one of ours",
              {"delegation_id", id.to_string()});
    co_return;
  }
  auto pair = std::make_shared<core::X25519KeyPair>(core::generate_x25519_key_pair());
  const auto id_bytes = id.bytes();
  const auto signature = core::sign_delegation_request(
      device_key->secret_key.span(), std::span<const std::uint8_t, 16>(id_bytes),
      std::span<const std::uint8_t, 32>(pair->public_key));
  const nlohmann::ordered_json body{{"userEphPub", util::encode_base64url(pair->public_key)},
                                    {"userSig", util::encode_base64url(signature)}};
  // Registered before the post: the reply can never come before its pair.
  state->delegations.set_pending_pair(id, pair);
  const auto response =
      co_await send_for_user(state->api_base_url, state->access_token(), http::Method::post,
                             fmt::format("/delegations/{}/handshake", id.to_string()), body.dump());
  if (!response.ok()) {
    // The service refused it: no reply will come for this pair.
    state->delegations.discard_pending_pair(id, pair);
    throw http::status_failure(http::StatusForm::after_colon_with_body, "handshake POST failed",
                               response);
  }
  ZLOG_INFO(kUserLogTarget, "handshake POSTed, awaiting reply", {"delegation_id", id.to_string()});
}

async::Task<void> complete_delegation_handshake(std::shared_ptr<UserDaemonState> state,
                                                protocol::HandshakeReplyPayload reply) {
  const auto id = reply.delegation_id;
  const auto pair = state->delegations.take_pending_pair(id);
  if (!pair) {
    throw util::Error(fmt::format(
        "HandshakeReply for delegation {} has no matching pending keypair \u2014 out-of-order or "
        "duplicate reply?",
        id.to_string()));
  }
  const auto task_id = reply.task_id.bytes();
  auto session = util::with_context("deriving user-side session key", [&] {
    return core::derive_user_side_session_key(*pair, reply.donor_eph_pub,
                                              std::span<const std::uint8_t, 16>(task_id));
  });
  auto key = std::make_shared<const core::SessionKeyBytes>(session.key);
  // The key is registered before the stash is looked at: the submission side
  // stashes first and looks for the key after, so whichever order the two
  // meet in, one of them finds the other's half and posts the envelope.
  state->delegations.set_session_key(id, key);
  ZLOG_INFO(kUserLogTarget, "session key established (user side)",
            {"delegation_id", id.to_string()});
  co_await send_stashed_envelope(state, id, std::move(key));
}

}  // namespace zembric::user
