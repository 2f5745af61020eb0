#pragma once
// The user side of a delegation's session-key handshake: a fresh ephemeral
// X25519 pair signed with the device key goes to the service, and the donor's
// reply yields the session key that every later frame of the delegation is
// opened with.

#include <chrono>
#include <memory>

#include "core/device_key.hpp"
#include "protocol/handshake_payloads.hpp"
#include "user/user_daemon_state.hpp"

namespace zembric::user {

// How long a match waits for its submission to be held: the service can
// report the match before the submission's answer has been read.
inline constexpr std::chrono::milliseconds kMatchWaitsForHold = std::chrono::seconds(10);

// Posts the pair's public half to "/delegations/{id}/handshake". Only for a
// delegation this daemon holds (or holds within `hold_wait`); any other id is
// logged and ignored.
async::Task<void> start_delegation_handshake(
    std::shared_ptr<UserDaemonState> state, std::shared_ptr<const core::DeviceKeyPair> device_key,
    util::Uuid id, std::chrono::milliseconds hold_wait = kMatchWaitsForHold);

// Derives the session key from the donor's reply and registers it, then
// builds and posts the task envelope when the submission is already stashed.
// Fails with "HandshakeReply for delegation {} has no matching pending
// keypair — out-of-order or duplicate reply?" when no pair waits for it.
async::Task<void> complete_delegation_handshake(std::shared_ptr<UserDaemonState> state,
                                                protocol::HandshakeReplyPayload reply);

}  // namespace zembric::user
