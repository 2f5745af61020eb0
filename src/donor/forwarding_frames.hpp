#pragma once
// The relay frames that belong to forwarding and agent mode: the user's
// answers to forwarded calls and the agent-mode tunnel frames. Each is handled
// at once, in arrival order, without waiting on anything but short locks.

#include "donor/agent_sessions.hpp"
#include "donor/forwarding_links.hpp"
#include "donor/user_forwarding.hpp"
#include "protocol/frame.hpp"

namespace zembric::donor {

// False for a frame of another kind (left to the caller).
bool handle_forwarding_frame(UserForwarding& forwarding, AgentSessions& agents,
                             const ForwardingLinks& links, const protocol::Frame& frame);

}  // namespace zembric::donor
