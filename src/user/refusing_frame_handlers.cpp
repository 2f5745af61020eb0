/*
 * Turns each frame into an error that names the frame's kind. The handlers share one throwing
 * helper, and since every handler is a coroutine, the error comes out where its task is awaited,
 * not at the call that made the task.
 */
#include "user/refusing_frame_handlers.hpp"

#include <string_view>

#include "util/error.hpp"

namespace zembric::user {
namespace {

[[noreturn]] void not_handled(std::string_view frame) {
  throw util::Error(std::string(frame) + " frames are not handled by this build yet");
}

}  // namespace

async::Task<void> RefusingFrameHandlers::start_handshake(util::Uuid) {
  not_handled("task_state handshake");
  // Never reached, but it makes the function a coroutine. Without it the throw would leave the
  // call itself, before the dispatcher has a task to guard.
  co_return;
}
async::Task<void> RefusingFrameHandlers::complete_handshake(protocol::HandshakeReplyPayload) {
  not_handled("handshake_reply");
  co_return;
}
async::Task<void> RefusingFrameHandlers::task_result(protocol::TaskResultPayload) {
  not_handled("task_result");
  co_return;
}
async::Task<void> RefusingFrameHandlers::task_token(protocol::TaskTokenPayload) {
  not_handled("task_token");
  co_return;
}
async::Task<void> RefusingFrameHandlers::tool_call(protocol::ToolCallPayload, relay::RelaySender) {
  not_handled("tool_call");
  co_return;
}
async::Task<void> RefusingFrameHandlers::hook_run(protocol::HookRunPayload, relay::RelaySender) {
  not_handled("hook_run");
  co_return;
}
async::Task<void> RefusingFrameHandlers::permission_request(protocol::PermissionRequestPayload,
                                                            relay::RelaySender) {
  not_handled("permission_request");
  co_return;
}

}  // namespace zembric::user
