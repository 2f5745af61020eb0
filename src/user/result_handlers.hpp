#pragma once
// The frames that bring a delegation's output home: streamed pieces and the
// final result, opened under the delegation's session key. The frames this
// build does not act on yet keep the unwired answers.

#include <memory>

#include "user/unwired_frame_handlers.hpp"
#include "user/user_daemon_state.hpp"

namespace zembric::user {

class DelegationFrameHandlers : public UnwiredFrameHandlers {
 public:
  explicit DelegationFrameHandlers(std::shared_ptr<UserDaemonState> state)
      : state_(std::move(state)) {}

  async::Task<void> task_result(protocol::TaskResultPayload result) override;
  async::Task<void> task_token(protocol::TaskTokenPayload chunk) override;

 private:
  std::shared_ptr<UserDaemonState> state_;
};

// The UTF-8 text sealed in `sealed_b64` (base64url, no padding) under `key`.
std::string open_sealed_text(const core::SessionKeyBytes& key, std::string_view sealed_b64);

}  // namespace zembric::user
