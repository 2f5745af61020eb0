#pragma once
// The per-delegation work of the user relay session, one operation per frame
// kind. The session runs each in a task of its own; a failure is logged by
// the session as a warning and never ends the connection. The frames that
// carry a call (tool call, hook run, permission request) get a sender for
// their one answer.

#include "async/runtime.hpp"
#include "protocol/frame.hpp"
#include "relay/relay_client.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

class UserFrameHandlers {
 public:
  virtual ~UserFrameHandlers() = default;

  // A "task_state" of "MATCHED" or "HANDSHAKING".
  virtual async::Task<void> start_handshake(util::Uuid delegation_id) = 0;
  virtual async::Task<void> complete_handshake(protocol::HandshakeReplyPayload reply) = 0;
  virtual async::Task<void> task_result(protocol::TaskResultPayload result) = 0;
  // Never fails: a chunk that cannot be used is logged and skipped.
  virtual async::Task<void> task_token(protocol::TaskTokenPayload chunk) = 0;
  virtual async::Task<void> tool_call(protocol::ToolCallPayload call, relay::RelaySender reply) = 0;
  virtual async::Task<void> hook_run(protocol::HookRunPayload run, relay::RelaySender reply) = 0;
  virtual async::Task<void> permission_request(protocol::PermissionRequestPayload request,
                                               relay::RelaySender reply) = 0;
};

}  // namespace zembric::user
