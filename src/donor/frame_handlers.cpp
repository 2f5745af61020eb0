#include "donor/frame_handlers.hpp"

#include "donor/log_target.hpp"
#include "log/log.hpp"

namespace zembric::donor {
namespace {

void log_unhandled(std::string_view kind, const util::Uuid& delegation_id) {
  ZLOG_WARN(kDonorLogTarget, "no handler for this frame in this build — dropped",
            {"frame", std::string(kind)}, {"delegation_id", delegation_id.to_string()});
}

}  // namespace

async::Task<void> DonorFrameHandlers::tunnel_frame(protocol::TunnelFrame frame) {
  log_unhandled("tunnel_frame", frame.task_id);
  co_return;
}

async::Task<void> DonorFrameHandlers::tool_result(protocol::ToolResultPayload reply) {
  log_unhandled("tool_result", reply.delegation_id);
  co_return;
}

async::Task<void> DonorFrameHandlers::hook_result(protocol::HookResultPayload reply) {
  log_unhandled("hook_result", reply.delegation_id);
  co_return;
}

async::Task<void> DonorFrameHandlers::permission_grant(protocol::PermissionGrantPayload reply) {
  log_unhandled("permission_grant", reply.delegation_id);
  co_return;
}

async::Task<bool> DonorFrameHandlers::start_agent_session(util::Uuid delegation_id,
                                                          util::Uuid agent_session_id, SessionKey,
                                                          relay::RelaySender) {
  ZLOG_WARN(kDonorLogTarget, "agent-mode sessions are not available in this build",
            {"delegation_id", delegation_id.to_string()},
            {"agent_session_id", agent_session_id.to_string()});
  co_return false;
}

}  // namespace zembric::donor
