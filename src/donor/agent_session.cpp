#include "donor/agent_session.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "async/outcome.hpp"
#include "donor/log_target.hpp"
#include "log/log.hpp"

namespace zembric::donor {
namespace {

using protocol::AgentFrameError;

bool ends_session(const AgentFrameError& error) {
  return error.kind() == AgentFrameError::Kind::chunk_session_mismatch ||
         error.kind() == AgentFrameError::Kind::controller;
}

std::size_t output_size(const protocol::ChunkAggregator& stream) {
  return stream.stdout_bytes().size() + stream.stderr_bytes().size();
}

std::uint64_t next_start_order() {
  static std::atomic<std::uint64_t> order{0};
  return ++order;
}

}  // namespace

AgentInboundQueue::Push AgentInboundQueue::push(protocol::DecodedFrame frame) {
  {
    std::scoped_lock lock(mutex_);
    if (closed_) return Push::closed;
    if (frames_.size() >= capacity_ || frame.plaintext.size() > max_bytes_ - bytes_) {
      return Push::full;
    }
    bytes_ += frame.plaintext.size();
    frames_.push_back(std::move(frame));
  }
  changed_.set();
  return Push::queued;
}

void AgentInboundQueue::close() {
  {
    std::scoped_lock lock(mutex_);
    closed_ = true;
  }
  changed_.set();
}

async::Task<std::optional<protocol::DecodedFrame>> AgentInboundQueue::pop() {
  while (true) {
    changed_.reset();
    {
      std::scoped_lock lock(mutex_);
      if (!frames_.empty()) {
        auto frame = std::move(frames_.front());
        frames_.pop_front();
        bytes_ -= frame.plaintext.size();
        co_return frame;
      }
      if (closed_) co_return std::nullopt;
    }
    co_await changed_.wait();
  }
}

std::size_t AgentInboundQueue::size() const {
  std::scoped_lock lock(mutex_);
  return frames_.size();
}

std::shared_ptr<DonorAgentTransport> new_donor_agent_transport(const util::Uuid& task_id,
                                                               const util::Uuid& session_id,
                                                               SessionKey session_key,
                                                               relay::RelaySender relay_channel) {
  auto transport = std::make_shared<DonorAgentTransport>();
  transport->session_key = std::move(session_key);
  transport->relay_channel = std::move(relay_channel);
  transport->task_id = task_id;
  transport->session_id = session_id;
  transport->inbound = std::make_shared<AgentInboundQueue>();
  return transport;
}

async::Task<std::optional<protocol::DecodedFrame>> receive_inbound_frame(
    const DonorAgentTransport& transport) {
  auto frame = co_await transport.inbound->pop();
  if (!frame) {
    ZLOG_WARN(kAgentModeLogTarget, "agent-mode inbound channel closed - dispatcher will exit",
              {"delegation_id", transport.task_id.to_string()});
  }
  co_return frame;
}

const std::map<std::string_view, AgentToolDescriptor>& agent_tool_table() {
  using enum AgentToolKind;
  static const std::map<std::string_view, AgentToolDescriptor> table{
      {"read_file", {workspace, false}},
      {"list_dir", {workspace, false}},
      {"glob", {workspace, false}},
      {"grep", {workspace, false}},
      {"write_file", {workspace, true}},
      {"delete_file", {workspace, true}},
      {"rename_file", {workspace, true}},
      {"get_selection", {workspace, false}},
      {"get_open_files", {workspace, false}},
      {"get_diagnostics", {workspace, false}},
      {"get_active_file", {workspace, false}},
      {"run_command", {workspace, true}},
      {"git_status", {workspace, false}},
      {"git_diff", {workspace, false}},
      {"git_log", {workspace, false}},
      {"git_branch", {workspace, false}},
      {"git_commit", {workspace, true}},
      {"git_checkout", {workspace, true}},
      {"zembric_wallet_balance", {platform, false}},
      {"zembric_quorbin_search", {platform, false}},
      {"zembric_quorbin_ask", {platform, false}},
      {"zembric_knowledge_search", {platform, false}},
  };
  return table;
}

void AgentSessionController::handle(const protocol::DecodedFrame& frame) {
  std::visit(
      [&](auto&& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, protocol::McpResponsePayload>) {
          on_mcp_response(std::move(payload));
        } else if constexpr (std::is_same_v<P, protocol::RunCommandStreamChunk>) {
          on_stream_chunk(payload);
        } else {
          on_approval_response(payload);
        }
      },
      protocol::read_plugin_payload(frame));
}

void AgentSessionController::on_mcp_response(protocol::McpResponsePayload response) {
  protocol::check_payload_session(response.session_id, agent_session_id_);
  std::shared_ptr<ReplySlot<protocol::McpResponsePayload>> waiter;
  {
    std::scoped_lock lock(mutex_);
    const auto it = pending_mcp_responses_.find(response.tool_call_id);
    if (it != pending_mcp_responses_.end()) {
      waiter = std::move(it->second);
      pending_mcp_responses_.erase(it);
    }
  }
  const auto tool_call_id = response.tool_call_id.to_string();
  if (!waiter || !waiter->deliver(std::move(response))) {
    ZLOG_WARN(kAgentModeLogTarget, "McpResponse for unknown tool_call_id - dropping",
              {"tool_call_id", tool_call_id});
  }
}

void AgentSessionController::on_stream_chunk(const protocol::RunCommandStreamChunk& chunk) {
  protocol::check_payload_session(chunk.session_id, agent_session_id_);
  std::scoped_lock lock(mutex_);
  auto it = chunk_aggregators_.find(chunk.tool_call_id);
  if (it == chunk_aggregators_.end()) {
    if (chunk_aggregators_.size() >= kMaxStreamsPerSession) {
      throw AgentFrameError(AgentFrameError::Kind::malformed_stream_chunk,
                            fmt::format("too many command output streams in one session (limit {})",
                                        kMaxStreamsPerSession));
    }
    it = chunk_aggregators_
             .emplace(chunk.tool_call_id,
                      protocol::ChunkAggregator(agent_session_id_, chunk.tool_call_id))
             .first;
  }
  auto& stream = it->second;
  // Checked on the text, as the aggregator does, so nothing past the budget
  // is decoded or kept (the 2 allows for padding).
  const auto room = output_budget_ > held_output_ ? output_budget_ - held_output_ : 0;
  if (chunk.data_b64.size() / 4 * 3 > room + 2) {
    throw AgentFrameError::controller(
        fmt::format("frame sink failed: session output exceeds {} bytes", output_budget_));
  }
  const auto before = output_size(stream);
  try {
    stream.push(chunk);
  } catch (const protocol::ChunkAggregatorError& error) {
    throw AgentFrameError::controller(
        fmt::format("frame sink failed: aggregator rejected chunk: {}", error.what()));
  }
  held_output_ += output_size(stream) - before;
}

void AgentSessionController::on_approval_response(
    const protocol::ApprovalResponsePayload& approval) {
  std::shared_ptr<ReplySlot<protocol::PermissionDecision>> waiter;
  {
    std::scoped_lock lock(mutex_);
    if (approval.decision == protocol::PermissionDecision::allow_for_session ||
        approval.decision == protocol::PermissionDecision::deny_forever) {
      session_decision_ = approval.decision;
    }
    const auto it = pending_approvals_.find(approval.approval_id);
    if (it != pending_approvals_.end()) {
      waiter = std::move(it->second);
      pending_approvals_.erase(it);
    }
  }
  if (!waiter || !waiter->deliver(approval.decision)) {
    ZLOG_WARN(kAgentModeLogTarget, "ApprovalResponse for unknown approval_id - dropping",
              {"approval_id", approval.approval_id.to_string()});
  }
}

std::size_t AgentSessionController::stream_count() const {
  std::scoped_lock lock(mutex_);
  return chunk_aggregators_.size();
}

std::size_t AgentSessionController::stream_bytes() const {
  std::scoped_lock lock(mutex_);
  return held_output_;
}

std::optional<protocol::PermissionDecision> AgentSessionController::session_decision() const {
  std::scoped_lock lock(mutex_);
  return session_decision_;
}

std::optional<protocol::ChunkAggregator> AgentSessionController::stream(
    const util::Uuid& tool_call_id) const {
  std::scoped_lock lock(mutex_);
  const auto it = chunk_aggregators_.find(tool_call_id);
  if (it == chunk_aggregators_.end()) return std::nullopt;
  return it->second;
}

async::Task<void> run_agent_inbound_dispatcher(std::shared_ptr<AgentSessionController> controller,
                                               std::shared_ptr<DonorAgentTransport> transport) {
  while (auto frame = co_await receive_inbound_frame(*transport)) {
    try {
      controller->handle(*frame);
    } catch (const AgentFrameError& error) {
      if (ends_session(error)) throw;
      ZLOG_WARN(kAgentModeLogTarget, "dropping bad inbound agent-mode frame",
                {"error", std::string(error.what())});
    }
  }
  ZLOG_DEBUG(kAgentModeLogTarget, "agent-mode inbound dispatcher: transport closed cleanly");
}

AgentSessionRunner::AgentSessionRunner(std::shared_ptr<AgentSessionController> controller,
                                       const util::Uuid& agent_session_id,
                                       async::asio::any_io_executor executor)
    : controller_(std::move(controller)),
      agent_session_id_(agent_session_id),
      dispatching_(std::make_shared<std::atomic<bool>>(true)),
      start_order_(next_start_order()),
      task_(std::make_unique<async::TaskGroup>(executor)) {
  // However the dispatcher ends, the queue closes: frames routed to a session
  // that no longer reads them are refused instead of piling up.
  task_->spawn([](std::shared_ptr<AgentSessionController> controller,
                  std::shared_ptr<std::atomic<bool>> dispatching) -> async::Task<void> {
    const auto transport = controller->transport();
    co_await async::capture(run_agent_inbound_dispatcher(controller, transport));
    transport->inbound->close();
    dispatching->store(false);
  }(controller_, dispatching_));
}

bool AgentSessionRunner::dispatching() const {
  return dispatching_->load();
}

std::shared_ptr<AgentSessionRunner> start_agent_session_runner(
    const util::Uuid& agent_session_id, std::shared_ptr<DonorAgentTransport> transport,
    async::asio::any_io_executor executor) {
  auto controller =
      std::make_shared<AgentSessionController>(std::move(transport), agent_session_id);
  auto runner = std::make_shared<AgentSessionRunner>(std::move(controller), agent_session_id,
                                                     std::move(executor));
  ZLOG_INFO(kAgentModeLogTarget, "agent session runner started",
            {"session_id", agent_session_id.to_string()});
  return runner;
}

}  // namespace zembric::donor
