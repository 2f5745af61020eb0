#pragma once
// Where the donor's state keeps its agent-mode sessions: the maps that the
// agent-mode code fills and empties, and that the state holds and counts.

#include <map>
#include <memory>
#include <mutex>

#include "donor/session_key.hpp"
#include "util/uuid.hpp"

namespace zembric::donor {

// Agent mode's own types; the agent-mode session code defines them.
class AgentSessionRunner;
class AgentInboundQueue;

// Where the tunnel frames of one agent session go: the sending side of the
// session's inbound queue and the key the session was started with.
struct AgentInboundRoute {
  std::shared_ptr<AgentInboundQueue> queue;
  SessionKey key;
};

// Agent-mode routing, each map behind its own lock. Starting an agent session
// writes them (a later session of the same delegation replaces the entries);
// the end of the delegation, or the session's being pushed out by newer
// ones, removes them.
struct AgentSessionMaps {
  std::mutex runners_mutex;
  std::map<util::Uuid, std::shared_ptr<AgentSessionRunner>> agent_runners;
  std::mutex inbound_mutex;
  std::map<util::Uuid, AgentInboundRoute> agent_inbound;
};

}  // namespace zembric::donor
