#pragma once
// The frames of a delegation's own life: the session-key handshake, streamed
// pieces and the final result, opened under the delegation's session key.
// The frames this build does not act on yet are refused as the base class does.

#include <memory>

#include "core/device_key.hpp"
#include "user/handshake.hpp"
#include "user/refusing_frame_handlers.hpp"
#include "user/user_daemon_state.hpp"

namespace zembric::user {

class DelegationFrameHandlers : public RefusingFrameHandlers {
 public:
  // Without a device key no handshake is started. A match waits up to
  // `hold_wait` for its submission to be held.
  explicit DelegationFrameHandlers(std::shared_ptr<UserDaemonState> state,
                                   std::shared_ptr<const core::DeviceKeyPair> device_key = nullptr,
                                   std::chrono::milliseconds hold_wait = kMatchWaitsForHold);

  async::Task<void> start_handshake(util::Uuid delegation_id) override;
  async::Task<void> complete_handshake(protocol::HandshakeReplyPayload reply) override;
  async::Task<void> task_result(protocol::TaskResultPayload result) override;
  async::Task<void> task_token(protocol::TaskTokenPayload chunk) override;

 private:
  std::shared_ptr<UserDaemonState> state_;
  std::shared_ptr<const core::DeviceKeyPair> device_key_;
  std::chrono::milliseconds hold_wait_;
};

// A delegation's result as the donor sealed it, however it reached this
// daemon: opened under the session key, it answers the delegation (or the
// current turn of its chat session) and wakes the waiting client; one that
// does not open ends the delegation as unreadable and fails with why.
async::Task<void> take_task_result(std::shared_ptr<UserDaemonState> state,
                                   protocol::TaskResultPayload payload);

// The UTF-8 text sealed in `sealed_b64` (base64url, no padding) under `key`.
std::string open_sealed_text(const core::SessionKeyBytes& key, std::string_view sealed_b64);

}  // namespace zembric::user
