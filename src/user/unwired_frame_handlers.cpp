#include "user/unwired_frame_handlers.hpp"

#include <string_view>

#include "util/error.hpp"

namespace zembric::user {
namespace {

[[noreturn]] void not_handled(std::string_view frame) {
  throw util::Error(std::string(frame) + " frames are not handled by this build yet");
}

}  // namespace

async::Task<void> UnwiredFrameHandlers::start_handshake(util::Uuid) {
  not_handled("task_state handshake");
  co_return;
}
async::Task<void> UnwiredFrameHandlers::complete_handshake(protocol::HandshakeReplyPayload) {
  not_handled("handshake_reply");
  co_return;
}
async::Task<void> UnwiredFrameHandlers::task_result(protocol::TaskResultPayload) {
  not_handled("task_result");
  co_return;
}
async::Task<void> UnwiredFrameHandlers::task_token(protocol::TaskTokenPayload) {
  not_handled("task_token");
  co_return;
}
async::Task<void> UnwiredFrameHandlers::tool_call(protocol::ToolCallPayload, relay::RelaySender) {
  not_handled("tool_call");
  co_return;
}
async::Task<void> UnwiredFrameHandlers::hook_run(protocol::HookRunPayload, relay::RelaySender) {
  not_handled("hook_run");
  co_return;
}
async::Task<void> UnwiredFrameHandlers::permission_request(protocol::PermissionRequestPayload,
                                                           relay::RelaySender) {
  not_handled("permission_request");
  co_return;
}

}  // namespace zembric::user
