#pragma once
// One agent-mode session on the donor: a plug-in at the far end of the relay
// tunnel sends secure frames (MCP responses, command output streams, approval
// responses); the tunnel router opens them and queues them on the session's
// inbound queue, and the session's dispatcher takes them one at a time and
// hands them to the session's controller by type.
//
// Everything a session holds is bounded: the queue refuses frames beyond
// kMaxQueuedInboundFrames or kMaxQueuedInboundBytes, a session keeps at most
// kMaxStreamsPerSession command output streams holding kMaxSessionOutput
// bytes together. Dropping the session's runner cancels its dispatcher and
// frees the rest.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "async/event.hpp"
#include "async/runtime.hpp"
#include "async/task_group.hpp"
#include "donor/reply_slot.hpp"
#include "donor/session_key.hpp"
#include "protocol/agent_payloads.hpp"
#include "protocol/chunk_aggregator.hpp"
#include "protocol/decision_vocabularies.hpp"
#include "protocol/secure_frame.hpp"
#include "relay/relay_client.hpp"
#include "util/uuid.hpp"

namespace zembric::donor {

inline constexpr std::size_t kMaxQueuedInboundFrames = 256;
// The relay's largest message opens to less than this, so one frame always
// fits in an empty queue.
inline constexpr std::size_t kMaxQueuedInboundBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxStreamsPerSession = 32;
// All streams of a session together hold no more than one tool call may.
inline constexpr std::size_t kMaxSessionOutput = protocol::kMaxAggregatedOutput;

// The opened frames waiting for a session's dispatcher. Closing it lets the
// dispatcher take what is queued, then end.
class AgentInboundQueue {
 public:
  enum class Push { queued, full, closed };

  explicit AgentInboundQueue(std::size_t capacity = kMaxQueuedInboundFrames,
                             std::size_t max_bytes = kMaxQueuedInboundBytes)
      : capacity_(capacity), max_bytes_(max_bytes) {}

  Push push(protocol::DecodedFrame frame);
  void close();
  // The next frame; none once the queue is closed and empty.
  async::Task<std::optional<protocol::DecodedFrame>> pop();
  std::size_t size() const;

 private:
  std::size_t capacity_;
  std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::deque<protocol::DecodedFrame> frames_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  async::Event changed_;
};

// The donor end of one session's tunnel.
struct DonorAgentTransport {
  SessionKey session_key;
  relay::RelaySender relay_channel;
  util::Uuid task_id;     // the delegation
  util::Uuid session_id;  // the delegation too
  std::shared_ptr<AgentInboundQueue> inbound;
  std::uint64_t sequence = 0;
};

// (delegation id, delegation id, key, relay channel) to the transport; the
// queue it holds is the one to push to.
std::shared_ptr<DonorAgentTransport> new_donor_agent_transport(const util::Uuid& task_id,
                                                               const util::Uuid& session_id,
                                                               SessionKey session_key,
                                                               relay::RelaySender relay_channel);

// The next frame of the transport's queue; none once it is closed and empty
// (logged as a warning).
async::Task<std::optional<protocol::DecodedFrame>> receive_inbound_frame(
    const DonorAgentTransport& transport);

// What a session's peer serves: its workspace tools (some of which change the
// workspace or run commands) and the platform's own tools.
enum class AgentToolKind { workspace, platform };
struct AgentToolDescriptor {
  AgentToolKind kind = AgentToolKind::workspace;
  bool changes_workspace = false;
};
const std::map<std::string_view, AgentToolDescriptor>& agent_tool_table();

class AgentSessionController {
 public:
  AgentSessionController(std::shared_ptr<DonorAgentTransport> transport,
                         const util::Uuid& agent_session_id,
                         std::size_t output_budget = kMaxSessionOutput)
      : transport_(std::move(transport)),
        agent_session_id_(agent_session_id),
        output_budget_(output_budget) {}

  const util::Uuid& agent_session_id() const { return agent_session_id_; }
  const std::shared_ptr<DonorAgentTransport>& transport() const { return transport_; }

  // One frame of the queue. Throws protocol::AgentFrameError; the kinds
  // chunk_session_mismatch and controller end the dispatcher, the others
  // only drop the frame.
  void handle(const protocol::DecodedFrame& frame);

  std::size_t stream_count() const;
  // Output bytes held by all of the session's streams.
  std::size_t stream_bytes() const;
  std::optional<protocol::PermissionDecision> session_decision() const;
  // A stream's collected output, for whoever issues the command.
  std::optional<protocol::ChunkAggregator> stream(const util::Uuid& tool_call_id) const;

 private:
  void on_mcp_response(protocol::McpResponsePayload response);
  void on_stream_chunk(const protocol::RunCommandStreamChunk& chunk);
  void on_approval_response(const protocol::ApprovalResponsePayload& approval);

  std::shared_ptr<DonorAgentTransport> transport_;
  util::Uuid agent_session_id_;
  std::size_t output_budget_;
  mutable std::mutex mutex_;
  std::size_t held_output_ = 0;
  std::unordered_map<util::Uuid, std::shared_ptr<ReplySlot<protocol::PermissionDecision>>>
      pending_approvals_;
  std::unordered_map<util::Uuid, protocol::ChunkAggregator> chunk_aggregators_;
  std::unordered_map<util::Uuid, std::shared_ptr<ReplySlot<protocol::McpResponsePayload>>>
      pending_mcp_responses_;
  std::optional<protocol::PermissionDecision> session_decision_;
};

// Takes frames from the transport until its queue ends (success) or a frame
// ends the session (thrown). Frames that only fail themselves are logged and
// dropped.
async::Task<void> run_agent_inbound_dispatcher(std::shared_ptr<AgentSessionController> controller,
                                               std::shared_ptr<DonorAgentTransport> transport);

// A running session. Dropping it cancels the dispatcher; the controller goes
// with the dispatcher's last hold on it.
class AgentSessionRunner {
 public:
  AgentSessionRunner(std::shared_ptr<AgentSessionController> controller,
                     const util::Uuid& agent_session_id, async::asio::any_io_executor executor);

  const std::shared_ptr<AgentSessionController>& controller() const { return controller_; }
  const util::Uuid& agent_session_id() const { return agent_session_id_; }
  // False once the dispatcher has ended, however.
  bool dispatching() const;
  // Sessions are numbered in the order they start.
  std::uint64_t start_order() const { return start_order_; }

 private:
  std::shared_ptr<AgentSessionController> controller_;
  util::Uuid agent_session_id_;
  std::shared_ptr<std::atomic<bool>> dispatching_;
  std::uint64_t start_order_ = 0;
  std::unique_ptr<async::TaskGroup> task_;
};

// Builds the controller and starts its dispatcher on `executor`.
std::shared_ptr<AgentSessionRunner> start_agent_session_runner(
    const util::Uuid& agent_session_id, std::shared_ptr<DonorAgentTransport> transport,
    async::asio::any_io_executor executor);

}  // namespace zembric::donor
