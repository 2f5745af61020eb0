#pragma once
// The agent-mode sessions of the donor, by delegation: a handshake that names
// an agent session starts one (replacing the delegation's earlier session),
// tunnel frames from the relay are opened with the session's key and queued
// for it, and the end of the delegation's task removes it with everything it
// holds.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "async/runtime.hpp"
#include "donor/agent_session.hpp"
#include "donor/forwarding_links.hpp"
#include "protocol/handshake_payloads.hpp"
#include "relay/relay_client.hpp"
#include "util/uuid.hpp"

namespace zembric::donor {

class AgentSessions {
 public:
  // Starts the session's dispatcher on the calling coroutine's executor.
  // Cannot fail.
  async::Task<void> start_agent_session(const util::Uuid& delegation_id,
                                        const util::Uuid& agent_session_id,
                                        SharedSessionKey session_key,
                                        relay::RelaySender relay_channel);

  // Opens the frame with its session's key and queues it. Never waits; every
  // failure is a warning and the frame is dropped.
  void route_agent_tunnel_frame(const protocol::TunnelFrame& frame);

  // The delegation's task has ended: its session stops and is freed.
  void end_delegation(const util::Uuid& delegation_id);

  struct Counts {
    std::size_t sessions = 0;
    std::size_t routes = 0;
    std::size_t queued_frames = 0;
    std::size_t streams = 0;
  };
  Counts counts() const;

  // The running session of a delegation, if any.
  std::shared_ptr<AgentSessionController> controller(const util::Uuid& delegation_id) const;
  bool dispatching(const util::Uuid& delegation_id) const;

 private:
  struct Route {
    std::shared_ptr<InboundQueue> queue;
    SharedSessionKey session_key;
  };

  mutable std::mutex inbound_mutex_;
  std::unordered_map<util::Uuid, Route> agent_inbound_;
  mutable std::mutex runners_mutex_;
  std::unordered_map<util::Uuid, std::unique_ptr<AgentSessionRunner>> agent_runners_;
};

// The secure frame a tunnel frame carries, opened under `session_key`.
protocol::DecodedFrame decode_tunnel_payload(const core::SessionKeyBytes& session_key,
                                             const protocol::TunnelFrame& frame);

}  // namespace zembric::donor
