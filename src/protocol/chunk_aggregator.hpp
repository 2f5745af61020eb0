#pragma once
// Reassembly of one streamed command's output from agent-mode stream chunks:
// chunks of one tool call arrive numbered 0, 1, 2, ... over both streams
// together, and the one marked final closes the stream. A refused chunk
// changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/agent_payloads.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace zembric::protocol {

// The plug-in decides how much a command prints; the donor keeps at most this
// much of one tool call's output (both streams together).
inline constexpr std::size_t kMaxAggregatedOutput = std::size_t{64} << 20;

class ChunkAggregatorError : public util::Error {
 public:
  enum class Kind {
    session_mismatch,
    tool_call_mismatch,
    out_of_sequence,
    after_final,
    bad_data,
    output_too_large,
  };

  ChunkAggregatorError(Kind kind, std::string message)
      : util::Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class ChunkAggregator {
 public:
  ChunkAggregator(const util::Uuid& session_id, const util::Uuid& tool_call_id,
                  std::size_t max_output = kMaxAggregatedOutput)
      : session_id_(session_id), tool_call_id_(tool_call_id), max_output_(max_output) {}

  // Checks in this order, each refusal a ChunkAggregatorError:
  //   "aggregator already finalised; accepting another chunk after the
  //    final=true frame";
  //   "chunk session_id {} does not match aggregator session_id {}";
  //   "chunk tool_call_id {} does not match aggregator tool_call_id {}";
  //   "expected streaming_seq {}, got {}";
  //   "base64 decode failed: {}";
  //   "tool call output exceeds {} bytes" (the output cap).
  void push(const RunCommandStreamChunk& chunk);

  const util::Uuid& session_id() const noexcept { return session_id_; }
  const util::Uuid& tool_call_id() const noexcept { return tool_call_id_; }
  // Can pass 2^32 - 1 after the last possible chunk; no chunk matches that.
  std::uint64_t next_sequence() const noexcept { return next_sequence_; }
  bool finalised() const noexcept { return finalised_; }
  const util::Bytes& stdout_bytes() const noexcept { return stdout_; }
  const util::Bytes& stderr_bytes() const noexcept { return stderr_; }

 private:
  util::Uuid session_id_;
  util::Uuid tool_call_id_;
  std::size_t max_output_;
  std::uint64_t next_sequence_ = 0;
  bool finalised_ = false;
  util::Bytes stdout_;
  util::Bytes stderr_;
};

}  // namespace zembric::protocol
