#include "donor/agent_sessions.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "donor/log_target.hpp"
#include "log/log.hpp"
#include "protocol/session_key_sealer.hpp"
#include "util/error.hpp"

namespace zembric::donor {

protocol::DecodedFrame decode_tunnel_payload(const core::SessionKeyBytes& session_key,
                                             const protocol::TunnelFrame& frame) {
  return protocol::open_tunnel_payload(frame, protocol::SessionKeySealer(session_key));
}

async::Task<void> AgentSessions::start_agent_session(const util::Uuid& delegation_id,
                                                     const util::Uuid& agent_session_id,
                                                     SharedSessionKey session_key,
                                                     relay::RelaySender relay_channel) {
  auto transport = new_donor_agent_transport(delegation_id, delegation_id, session_key,
                                             std::move(relay_channel));
  auto queue = transport->inbound;
  auto runner = start_agent_session_runner(agent_session_id, std::move(transport),
                                           co_await boost::asio::this_coro::executor);
  std::shared_ptr<InboundQueue> displaced_queue;
  {
    std::scoped_lock lock(inbound_mutex_);
    auto& route = agent_inbound_[delegation_id];
    displaced_queue = std::exchange(route.queue, std::move(queue));
    route.session_key = std::move(session_key);
  }
  // The earlier session's queue closes first, so frames routed from now on go
  // to the new session only.
  if (displaced_queue) displaced_queue->close();
  std::unique_ptr<AgentSessionRunner> displaced_runner;
  {
    std::scoped_lock lock(runners_mutex_);
    displaced_runner = std::exchange(agent_runners_[delegation_id], std::move(runner));
  }
  if (displaced_runner) {
    ZLOG_WARN(kAgentModeTarget, "agent session runner displaced \u2014 duplicate delegation id",
              {"delegation_id", delegation_id.to_string()});
    displaced_runner.reset();
  }
  ZLOG_INFO(kAgentModeTarget, "agent-mode runner spawned for delegation",
            {"delegation_id", delegation_id.to_string()},
            {"agent_session_id", agent_session_id.to_string()});
}

void AgentSessions::route_agent_tunnel_frame(const protocol::TunnelFrame& frame) {
  const auto delegation_id = frame.task_id.to_string();
  // The lock is held across opening and queueing, so frames enter a session's
  // queue in the order they are routed.
  std::scoped_lock lock(inbound_mutex_);
  const auto it = agent_inbound_.find(frame.task_id);
  if (it == agent_inbound_.end()) {
    ZLOG_WARN(kAgentModeTarget, "TunnelFrame arrived with no matching agent runner \u2014 dropped",
              {"task_id", delegation_id}, {"sequence", frame.sequence});
    return;
  }
  protocol::DecodedFrame opened;
  try {
    opened = decode_tunnel_payload(*it->second.session_key, frame);
  } catch (const std::exception& error) {
    ZLOG_WARN(kAgentModeTarget, "failed to decrypt inbound agent-mode tunnel frame",
              {"delegation_id", delegation_id}, {"sequence", frame.sequence},
              {"error", std::string(error.what())});
    return;
  }
  switch (it->second.queue->push(std::move(opened))) {
    case InboundQueue::Push::queued:
      return;
    case InboundQueue::Push::full:
      ZLOG_WARN(kAgentModeTarget, "agent-mode inbound queue full; frame dropped",
                {"delegation_id", delegation_id}, {"sequence", frame.sequence},
                {"limit", kMaxQueuedInboundFrames});
      return;
    case InboundQueue::Push::closed:
      ZLOG_WARN(kAgentModeTarget,
                "agent-mode inbound channel send failed; runner likely shutting down",
                {"delegation_id", delegation_id},
                {"error", fmt::format("agent inbound channel closed for {}", delegation_id)});
      return;
  }
}

void AgentSessions::end_delegation(const util::Uuid& delegation_id) {
  std::optional<Route> route;
  {
    std::scoped_lock lock(inbound_mutex_);
    if (auto node = agent_inbound_.extract(delegation_id)) route = std::move(node.mapped());
  }
  if (route) route->queue->close();
  std::unique_ptr<AgentSessionRunner> runner;
  {
    std::scoped_lock lock(runners_mutex_);
    if (auto node = agent_runners_.extract(delegation_id)) runner = std::move(node.mapped());
  }
}

AgentSessions::Counts AgentSessions::counts() const {
  Counts counts;
  {
    std::scoped_lock lock(inbound_mutex_);
    counts.routes = agent_inbound_.size();
    for (const auto& [id, route] : agent_inbound_) counts.queued_frames += route.queue->size();
  }
  std::scoped_lock lock(runners_mutex_);
  counts.sessions = agent_runners_.size();
  for (const auto& [id, runner] : agent_runners_) {
    counts.streams += runner->controller()->stream_count();
  }
  return counts;
}

std::shared_ptr<AgentSessionController> AgentSessions::controller(
    const util::Uuid& delegation_id) const {
  std::scoped_lock lock(runners_mutex_);
  const auto it = agent_runners_.find(delegation_id);
  return it == agent_runners_.end() ? nullptr : it->second->controller();
}

bool AgentSessions::dispatching(const util::Uuid& delegation_id) const {
  std::scoped_lock lock(runners_mutex_);
  const auto it = agent_runners_.find(delegation_id);
  return it != agent_runners_.end() && it->second->dispatching();
}

}  // namespace zembric::donor
