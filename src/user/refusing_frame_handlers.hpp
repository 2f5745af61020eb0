#pragma once
// Frame handlers that refuse every frame, for the frames this build does not
// act on yet: each fails with a message naming the frame, which the relay
// session logs as the task's warning; the connection and the other frames go
// on.

#include "user/frame_handlers.hpp"

namespace zembric::user {

class RefusingFrameHandlers : public UserFrameHandlers {
 public:
  async::Task<void> start_handshake(util::Uuid delegation_id) override;
  async::Task<void> complete_handshake(protocol::HandshakeReplyPayload reply) override;
  async::Task<void> task_result(protocol::TaskResultPayload result) override;
  async::Task<void> task_token(protocol::TaskTokenPayload chunk) override;
  async::Task<void> tool_call(protocol::ToolCallPayload call, relay::RelaySender reply) override;
  async::Task<void> hook_run(protocol::HookRunPayload run, relay::RelaySender reply) override;
  async::Task<void> permission_request(protocol::PermissionRequestPayload request,
                                       relay::RelaySender reply) override;
};

}  // namespace zembric::user
