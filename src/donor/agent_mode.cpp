#include "donor/agent_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "donor/log_target.hpp"
#include "log/log.hpp"

namespace zembric::donor {

protocol::DecodedFrame decode_tunnel_payload(const protocol::EnvelopeSealer& session_key,
                                             const protocol::TunnelFrame& frame) {
  return protocol::open_tunnel_payload(frame, session_key);
}

async::Task<std::optional<util::Uuid>> start_agent_session(AgentSessionMaps& maps,
                                                           const util::Uuid& delegation_id,
                                                           const util::Uuid& agent_session_id,
                                                           SessionKey session_key,
                                                           relay::RelaySender relay_channel) {
  auto transport = new_donor_agent_transport(delegation_id, delegation_id, session_key,
                                             std::move(relay_channel));
  auto queue = transport->inbound;
  auto runner = start_agent_session_runner(agent_session_id, std::move(transport),
                                           co_await boost::asio::this_coro::executor);
  std::shared_ptr<AgentInboundQueue> displaced_queue;
  {
    std::scoped_lock lock(maps.inbound_mutex);
    auto& route = maps.agent_inbound[delegation_id];
    displaced_queue = std::exchange(route.queue, std::move(queue));
    route.key = std::move(session_key);
  }
  // The earlier session's queue closes first, so frames routed from now on go
  // to the new session only.
  if (displaced_queue) displaced_queue->close();
  std::shared_ptr<AgentSessionRunner> displaced;
  std::optional<util::Uuid> evicted;
  {
    std::scoped_lock lock(maps.runners_mutex);
    displaced = std::exchange(maps.agent_runners[delegation_id], std::move(runner));
    if (!displaced && maps.agent_runners.size() > kMaxAgentSessions) {
      const auto oldest = std::min_element(
          maps.agent_runners.begin(), maps.agent_runners.end(), [](const auto& a, const auto& b) {
            return a.second->start_order() < b.second->start_order();
          });
      evicted = oldest->first;
    }
  }
  if (displaced) {
    ZLOG_WARN(kAgentModeLogTarget, "agent session runner displaced \u2014 duplicate delegation id",
              {"delegation_id", delegation_id.to_string()});
    displaced.reset();
  }
  if (evicted) {
    ZLOG_WARN(kAgentModeLogTarget, "too many agent sessions; ending the oldest",
              {"delegation_id", evicted->to_string()}, {"limit", kMaxAgentSessions});
    end_agent_session(maps, *evicted);
  }
  ZLOG_INFO(kAgentModeLogTarget, "agent-mode runner spawned for delegation",
            {"delegation_id", delegation_id.to_string()},
            {"agent_session_id", agent_session_id.to_string()});
  co_return evicted;
}

void route_agent_tunnel_frame(const protocol::TunnelFrame& frame, AgentSessionMaps& maps) {
  const auto delegation_id = frame.task_id.to_string();
  // The lock is held across opening and queueing, so frames enter a session's
  // queue in the order they are routed.
  std::scoped_lock lock(maps.inbound_mutex);
  const auto found = maps.agent_inbound.find(frame.task_id);
  if (found == maps.agent_inbound.end()) {
    ZLOG_WARN(kAgentModeLogTarget,
              "TunnelFrame arrived with no matching agent runner \u2014 dropped",
              {"task_id", delegation_id}, {"sequence", frame.sequence});
    return;
  }
  protocol::DecodedFrame opened;
  try {
    opened = decode_tunnel_payload(*found->second.key, frame);
  } catch (const std::exception& error) {
    ZLOG_WARN(kAgentModeLogTarget, "failed to decrypt inbound agent-mode tunnel frame",
              {"delegation_id", delegation_id}, {"sequence", frame.sequence},
              {"error", std::string(error.what())});
    return;
  }
  switch (found->second.queue->push(std::move(opened))) {
    case AgentInboundQueue::Push::queued:
      return;
    case AgentInboundQueue::Push::full:
      ZLOG_WARN(kAgentModeLogTarget, "agent-mode inbound queue full; frame dropped",
                {"delegation_id", delegation_id}, {"sequence", frame.sequence},
                {"limit", kMaxQueuedInboundFrames});
      return;
    case AgentInboundQueue::Push::closed:
      ZLOG_WARN(kAgentModeLogTarget,
                "agent-mode inbound channel send failed; runner likely shutting down",
                {"delegation_id", delegation_id},
                {"error", fmt::format("agent inbound channel closed for {}", delegation_id)});
      return;
  }
}

void end_agent_session(AgentSessionMaps& maps, const util::Uuid& delegation_id) {
  std::optional<AgentInboundRoute> route;
  {
    std::scoped_lock lock(maps.inbound_mutex);
    if (auto node = maps.agent_inbound.extract(delegation_id)) route = std::move(node.mapped());
  }
  if (route && route->queue) route->queue->close();
  std::shared_ptr<AgentSessionRunner> runner;
  {
    std::scoped_lock lock(maps.runners_mutex);
    if (auto node = maps.agent_runners.extract(delegation_id)) runner = std::move(node.mapped());
  }
}

AgentModeCounts agent_mode_counts(AgentSessionMaps& maps) {
  AgentModeCounts counts;
  {
    std::scoped_lock lock(maps.inbound_mutex);
    counts.routes = maps.agent_inbound.size();
    for (const auto& [id, route] : maps.agent_inbound) counts.queued_frames += route.queue->size();
  }
  std::scoped_lock lock(maps.runners_mutex);
  counts.sessions = maps.agent_runners.size();
  for (const auto& [id, runner] : maps.agent_runners) {
    counts.streams += runner->controller()->stream_count();
  }
  return counts;
}

std::shared_ptr<AgentSessionRunner> agent_session_runner(AgentSessionMaps& maps,
                                                         const util::Uuid& delegation_id) {
  std::scoped_lock lock(maps.runners_mutex);
  const auto found = maps.agent_runners.find(delegation_id);
  return found == maps.agent_runners.end() ? nullptr : found->second;
}

}  // namespace zembric::donor
