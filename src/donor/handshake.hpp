#pragma once
// The donor's side of the session-key handshake: for one delegation_request
// it makes an ephemeral X25519 pair, signs delegation id | donor key | user
// key with the device key, derives the delegation's session key, keeps it in
// DonorState (replacing an earlier one), starts an agent-mode session when
// the request names one, and answers with a handshake_reply. Every failure
// ends in one warning, "donor handshake handling failed", and no reply.
//
// Which requests reach it is the relay connection's business: only those for
// an agent the relay announced for this connection.

#include <memory>

#include "async/runtime.hpp"
#include "core/device_key.hpp"
#include "donor/donor_state.hpp"
#include "donor/frame_handlers.hpp"
#include "protocol/handshake_payloads.hpp"
#include "relay/relay_client.hpp"

namespace zembric::donor {

struct HandshakeContext {
  std::shared_ptr<DonorState> state{};
  relay::RelaySender sender{};
  std::shared_ptr<const core::DeviceKeyPair> device_key{};
  std::shared_ptr<DonorFrameHandlers> handlers{};
};

// Never fails: a failure is logged with the request's delegation id and the
// outermost message of its error.
async::Task<void> handle_delegation_request(protocol::DelegationRequestPayload request,
                                            HandshakeContext context);

// The steps themselves; throws the error that handle_delegation_request logs.
async::Task<void> answer_delegation_request(const protocol::DelegationRequestPayload& request,
                                            const HandshakeContext& context);

}  // namespace zembric::donor
