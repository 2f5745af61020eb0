#include "donor/forwarding_frames.hpp"

namespace zembric::donor {

bool handle_forwarding_frame(UserForwarding& forwarding, AgentSessions& agents,
                             const ForwardingLinks& links, const protocol::Frame& frame) {
  if (const auto* reply = std::get_if<protocol::ToolResultPayload>(&frame.payload())) {
    forwarding.handle_tool_result(links, *reply);
  } else if (const auto* reply = std::get_if<protocol::HookResultPayload>(&frame.payload())) {
    forwarding.handle_hook_result(links, *reply);
  } else if (const auto* reply = std::get_if<protocol::PermissionGrantPayload>(&frame.payload())) {
    forwarding.handle_permission_grant(links, *reply);
  } else if (const auto* tunnel = std::get_if<protocol::TunnelFrame>(&frame.payload())) {
    agents.route_agent_tunnel_frame(*tunnel);
  } else {
    return false;
  }
  return true;
}

}  // namespace zembric::donor
