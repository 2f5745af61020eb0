#pragma once
// The donor relay connection's seam for agent mode and forwarding: the
// frames that carry a user's replies to forwarded calls and agent-mode
// tunnel traffic, and the start of an agent-mode session from the handshake.
// The connection runs each in a task of its own; a failure is logged by the
// connection and never ends it.
//
// The base bodies only log that nothing handles the frame yet and drop it:
// the relay loop, admission and the handshake work without agent mode.

#include "async/runtime.hpp"
#include "donor/donor_state.hpp"
#include "protocol/handshake_payloads.hpp"
#include "relay/relay_client.hpp"
#include "util/uuid.hpp"

namespace zembric::donor {

class DonorFrameHandlers {
 public:
  virtual ~DonorFrameHandlers() = default;

  // A tunnel_frame for an agent-mode session.
  virtual async::Task<void> tunnel_frame(protocol::TunnelFrame frame);
  // The user's sealed replies to forwarded calls.
  virtual async::Task<void> tool_result(protocol::ToolResultPayload reply);
  virtual async::Task<void> hook_result(protocol::HookResultPayload reply);
  virtual async::Task<void> permission_grant(protocol::PermissionGrantPayload reply);
  // Called by the handshake when the request names an agent session, after
  // the key is stored and before the reply goes out. Reports no error; true
  // when a session was started.
  virtual async::Task<bool> start_agent_session(util::Uuid delegation_id,
                                                util::Uuid agent_session_id, SessionKey key,
                                                relay::RelaySender sender);
};

}  // namespace zembric::donor
