#pragma once
// The relay connection's handlers of forwarding and agent mode: the user's
// answers to forwarded calls, agent-mode tunnel frames, and the start of an
// agent-mode session from the handshake, all on the donor state.

#include <memory>

#include "donor/donor_state.hpp"
#include "donor/frame_handlers.hpp"

namespace zembric::donor {

class ForwardingFrameHandlers final : public DonorFrameHandlers {
 public:
  explicit ForwardingFrameHandlers(std::shared_ptr<DonorState> state) : state_(std::move(state)) {}

  async::Task<void> tunnel_frame(protocol::TunnelFrame frame) override;
  async::Task<void> tool_result(protocol::ToolResultPayload reply) override;
  async::Task<void> hook_result(protocol::HookResultPayload reply) override;
  async::Task<void> permission_grant(protocol::PermissionGrantPayload reply) override;
  async::Task<bool> start_agent_session(util::Uuid delegation_id, util::Uuid agent_session_id,
                                        SessionKey key, relay::RelaySender sender) override;

 private:
  std::shared_ptr<DonorState> state_;
};

}  // namespace zembric::donor
