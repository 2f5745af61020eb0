#include "donor/forwarding_handlers.hpp"

#include "donor/agent_mode.hpp"
#include "donor/forwarding.hpp"

namespace zembric::donor {

async::Task<void> ForwardingFrameHandlers::tunnel_frame(protocol::TunnelFrame frame) {
  route_agent_tunnel_frame(frame, *state_->agent_sessions);
  co_return;
}

async::Task<void> ForwardingFrameHandlers::tool_result(protocol::ToolResultPayload reply) {
  handle_tool_result_frame(*state_, reply);
  co_return;
}

async::Task<void> ForwardingFrameHandlers::hook_result(protocol::HookResultPayload reply) {
  handle_hook_result_frame(*state_, reply);
  co_return;
}

async::Task<void> ForwardingFrameHandlers::permission_grant(
    protocol::PermissionGrantPayload reply) {
  handle_permission_grant_frame(*state_, reply);
  co_return;
}

async::Task<bool> ForwardingFrameHandlers::start_agent_session(util::Uuid delegation_id,
                                                               util::Uuid agent_session_id,
                                                               SessionKey key,
                                                               relay::RelaySender sender) {
  const auto evicted = co_await donor::start_agent_session(
      *state_->agent_sessions, delegation_id, agent_session_id, std::move(key), std::move(sender));
  // A session pushed out by newer ones ends its delegation on this donor, as
  // the end of a task does; the key kept for the session would otherwise
  // stay for the life of the daemon.
  if (evicted) state_->end_delegation(*evicted);
  co_return true;
}

}  // namespace zembric::donor
