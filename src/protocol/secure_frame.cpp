/*
 * Turns the bytes of an agent-mode frame into a typed payload in stages. A tunnel frame's text is
 * base64url-decoded, the binary header is checked before the session's sealer opens the rest, and
 * the plaintext is then parsed as the JSON payload that the type byte selects. No state is kept
 * between calls. Comparing a payload's session with the active one is a separate step that the
 * parsing does not perform.
 */
#include "protocol/secure_frame.hpp"

#include <fmt/format.h>

#include "json/io.hpp"
#include "util/base64.hpp"

namespace zembric::protocol {
namespace {

bool is_known_type(std::uint8_t type) {
  return (type >= 1 && type <= 6) || type == 0xFF;
}

// Converts only json::ReadError, putting the caller's kind and label on the reader's text; other
// exceptions pass through unchanged.
template <class Payload>
Payload read_payload(const DecodedFrame& frame, AgentFrameError::Kind kind, std::string_view what) {
  try {
    return json::read_text<Payload>(std::string_view(
        reinterpret_cast<const char*>(frame.plaintext.data()), frame.plaintext.size()));
  } catch (const json::ReadError& e) {
    throw AgentFrameError(kind, fmt::format("malformed {}: {}", what, e.what()));
  }
}

}  // namespace

DecodedFrame decode_frame(std::span<const std::uint8_t> frame, const EnvelopeSealer& session) {
  const auto size = frame.size();
  // Has to come first: it keeps the reads of frame[0] to frame[4] below in bounds.
  if (size < kSecureFrameMinimum) {
    throw util::Error(
        fmt::format("frame too short: {} bytes (minimum {})", size, kSecureFrameMinimum));
  }
  const auto type = frame[0];
  if (!is_known_type(type)) {
    throw util::Error(fmt::format("unknown frame type byte: 0x{:02X}", type));
  }
  // Widened to 64 bits so that neither the shifts nor the added header can overflow: bytes 00 00
  // 00 10 give 16, hence 45 bytes in total, and FF FF FF FF gives 4294967324.
  const std::uint64_t length = (std::uint64_t{frame[1]} << 24) | (std::uint64_t{frame[2]} << 16) |
                               (std::uint64_t{frame[3]} << 8) | std::uint64_t{frame[4]};
  const std::uint64_t expected = length + kSecureFrameHeader;
  if (size != expected) {
    throw util::Error(
        fmt::format("frame length mismatch: header says {} ciphertext bytes, got {} total "
                    "(expected {})",
                    length, size, expected));
  }
  // Drops the type and length bytes only; the nonce stays at the front of what the sealer
  // receives.
  auto plaintext = util::with_context("frame MAC verification failed",
                                      [&] { return session.open(frame.subspan(5)); });
  return {type, std::move(plaintext)};
}

DecodedFrame open_tunnel_payload(const TunnelFrame& tunnel, const EnvelopeSealer& session) {
  const auto bytes = util::with_context("base64url decode tunnel payload",
                                        [&] { return util::decode_base64url(tunnel.payload); });
  return util::with_context("decode_frame on tunnel payload",
                            [&] { return decode_frame(bytes, session); });
}

AgentFrameError AgentFrameError::controller(std::string_view error) {
  return {Kind::controller, fmt::format("controller error: {}", error)};
}

PluginPayload read_plugin_payload(const DecodedFrame& frame) {
  using Kind = AgentFrameError::Kind;
  switch (frame.type) {
    case kMcpResponseFrame:
      return read_payload<McpResponsePayload>(frame, Kind::malformed_mcp_response,
                                              "mcp-response payload");
    case kRunCommandStreamChunkFrame:
      return read_payload<RunCommandStreamChunk>(frame, Kind::malformed_stream_chunk,
                                                 "run-command stream chunk");
    case kApprovalResponseFrame:
      return read_payload<ApprovalResponsePayload>(frame, Kind::malformed_approval_response,
                                                   "approval-response payload");
    // Passing decode_frame is not enough to get a payload: types 1, 2, 5 and 0xFF are known there
    // but end here.
    default:
      throw AgentFrameError(
          Kind::unsupported_type,
          fmt::format("unsupported frame type from plugin: 0x{:02X}", frame.type));
  }
}

void check_payload_session(const util::Uuid& payload_session, const util::Uuid& active) {
  if (payload_session == active) return;
  throw AgentFrameError(AgentFrameError::Kind::chunk_session_mismatch,
                        fmt::format("chunk session_id {} does not match active session {}",
                                    payload_session.to_string(), active.to_string()));
}

}  // namespace zembric::protocol
