#include "protocol/chunk_aggregator.hpp"

#include <fmt/format.h>

#include "util/base64.hpp"

namespace zembric::protocol {

void ChunkAggregator::push(const RunCommandStreamChunk& chunk) {
  using Kind = ChunkAggregatorError::Kind;
  if (finalised_) {
    throw ChunkAggregatorError(
        Kind::after_final,
        "aggregator already finalised; accepting another chunk after the final=true frame");
  }
  if (chunk.session_id != session_id_) {
    throw ChunkAggregatorError(
        Kind::session_mismatch,
        fmt::format("chunk session_id {} does not match aggregator session_id {}",
                    chunk.session_id.to_string(), session_id_.to_string()));
  }
  if (chunk.tool_call_id != tool_call_id_) {
    throw ChunkAggregatorError(
        Kind::tool_call_mismatch,
        fmt::format("chunk tool_call_id {} does not match aggregator tool_call_id {}",
                    chunk.tool_call_id.to_string(), tool_call_id_.to_string()));
  }
  if (chunk.streaming_seq != next_sequence_) {
    throw ChunkAggregatorError(
        Kind::out_of_sequence,
        fmt::format("expected streaming_seq {}, got {}", next_sequence_, chunk.streaming_seq));
  }
  const auto held = stdout_.size() + stderr_.size();
  // Checked on the text first, so an oversized chunk is never decoded.
  if (chunk.data_b64.size() / 4 * 3 > max_output_ - held + 2) {
    throw ChunkAggregatorError(Kind::output_too_large,
                               fmt::format("tool call output exceeds {} bytes", max_output_));
  }
  util::Bytes data;
  try {
    data = util::decode_base64(chunk.data_b64);
  } catch (const util::Error& e) {
    throw ChunkAggregatorError(Kind::bad_data, fmt::format("base64 decode failed: {}", e.what()));
  }
  if (data.size() > max_output_ - held) {
    throw ChunkAggregatorError(Kind::output_too_large,
                               fmt::format("tool call output exceeds {} bytes", max_output_));
  }
  auto& buffer = chunk.source == StreamSource::stdout_stream ? stdout_ : stderr_;
  buffer.insert(buffer.end(), data.begin(), data.end());
  ++next_sequence_;
  if (chunk.final) finalised_ = true;
}

}  // namespace zembric::protocol
