#include "donor/handshake.hpp"

#include "async/context.hpp"
#include "core/session_crypto.hpp"
#include "donor/log_target.hpp"
#include "log/log.hpp"
#include "protocol/frame.hpp"
#include "protocol/session_key_sealer.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace zembric::donor {
async::Task<void> answer_delegation_request(const protocol::DelegationRequestPayload& request,
                                            const HandshakeContext& context) {
  const auto user_key = util::with_context("parsing user_eph_pub", [&] {
    return core::decode_x25519_public_key_b64(request.user_eph_pub);
  });
  const auto delegation_id = request.delegation_id.bytes();
  const core::DelegationIdBytes id_bytes(delegation_id);

  core::X25519KeyPair donor_pair = core::generate_x25519_key_pair();
  const auto signature = core::sign_handshake_reply(context.device_key->secret_key.span(), id_bytes,
                                                    donor_pair.public_key, user_key);
  std::string donor_eph_pub = util::encode_base64url(donor_pair.public_key);
  std::string donor_sig = util::encode_base64url(signature);

  auto key = util::with_context("donor session key derivation", [&] {
    return util::with_context("donor-side session key derivation", [&] {
      return core::derive_session_key(donor_pair, user_key, id_bytes, user_key,
                                      donor_pair.public_key);
    });
  });
  donor_pair.secret_key.wipe();

  SessionKey shared = std::make_shared<const protocol::SessionKeySealer>(std::move(key));
  const bool rotated = context.state->store_session_key(request.delegation_id, shared);
  ZLOG_INFO(kDonorLogTarget,
            rotated ? "session key rotated (donor side rehandshake)"
                    : "session key established (donor side)",
            {"delegation_id", request.delegation_id.to_string()});

  if (request.agent_session_id &&
      co_await context.handlers->start_agent_session(
          request.delegation_id, *request.agent_session_id, shared, context.sender)) {
    // The session runs on this key with no task of its own to claim it.
    context.state->claim_session_key(request.delegation_id);
    ZLOG_INFO(kDonorLogTarget, "donor side agent-mode runner started for delegation",
              {"delegation_id", request.delegation_id.to_string()},
              {"agent_session_id", request.agent_session_id->to_string()});
  }

  protocol::Frame reply(protocol::HandshakeReplyPayload{.delegation_id = request.delegation_id,
                                                        .task_id = request.delegation_id,
                                                        .donor_eph_pub = std::move(donor_eph_pub),
                                                        .donor_sig = std::move(donor_sig),
                                                        .forwarded_at = util::now_utc()});
  co_await async::with_context("sending HandshakeReply through relay",
                               relay::send_frame_to_relay(context.sender, std::move(reply)));
}

async::Task<void> handle_delegation_request(protocol::DelegationRequestPayload request,
                                            HandshakeContext context) {
  std::exception_ptr failure;
  try {
    co_await answer_delegation_request(request, context);
  } catch (const boost::system::system_error& error) {
    if (error.code() == async::asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ZLOG_WARN(kDonorLogTarget, "donor handshake handling failed",
              {"delegation_id", request.delegation_id.to_string()},
              {"error", util::outermost_message(failure)});
  }
}

}  // namespace zembric::donor
