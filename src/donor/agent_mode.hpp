#pragma once
// Agent-mode sessions by delegation, in the donor state's agent maps: a
// handshake that names an agent session starts one (replacing the
// delegation's earlier session), tunnel frames from the relay are opened
// with the session's key and queued for it, and the end of the delegation's
// task removes it with everything it holds. At most kMaxAgentSessions run at
// once: starting one more ends the session started longest ago.

#include <cstddef>
#include <memory>
#include <optional>

#include "async/runtime.hpp"
#include "donor/agent_session.hpp"
#include "donor/agent_session_maps.hpp"
#include "protocol/handshake_payloads.hpp"
#include "relay/relay_client.hpp"
#include "util/uuid.hpp"

namespace zembric::donor {

inline constexpr std::size_t kMaxAgentSessions = 64;

// Starts the session's dispatcher on the calling coroutine's executor.
// Cannot fail. When the start pushed out the oldest session, that session's
// delegation, for the caller to end the rest of it.
async::Task<std::optional<util::Uuid>> start_agent_session(AgentSessionMaps& maps,
                                                           const util::Uuid& delegation_id,
                                                           const util::Uuid& agent_session_id,
                                                           SessionKey session_key,
                                                           relay::RelaySender relay_channel);

// Opens the frame with its session's key and queues it. Never waits; every
// failure is a warning and the frame is dropped.
void route_agent_tunnel_frame(const protocol::TunnelFrame& frame, AgentSessionMaps& maps);

// The delegation's session stops and is freed; nothing when it has none.
void end_agent_session(AgentSessionMaps& maps, const util::Uuid& delegation_id);

// The secure frame a tunnel frame carries, opened under `session_key`.
protocol::DecodedFrame decode_tunnel_payload(const protocol::EnvelopeSealer& session_key,
                                             const protocol::TunnelFrame& frame);

struct AgentModeCounts {
  std::size_t sessions = 0;
  std::size_t routes = 0;
  std::size_t queued_frames = 0;
  std::size_t streams = 0;
};
AgentModeCounts agent_mode_counts(AgentSessionMaps& maps);

// The running session of a delegation; null when none.
std::shared_ptr<AgentSessionRunner> agent_session_runner(AgentSessionMaps& maps,
                                                         const util::Uuid& delegation_id);

}  // namespace zembric::donor
