#pragma once
// Agent-mode secure frames: the binary frames an agent-mode plug-in sends the
// donor inside tunnel frames.
//
//   offset 0   1 byte   type: 1..6 or 0xFF
//   offset 1   4 bytes  L, ciphertext length, big-endian
//   offset 5   24 bytes nonce
//   offset 29  L bytes  secret-box output (tag first) under the session key
//
// Bytes 5 onwards are an envelope opened by the delegation's EnvelopeSealer.
// The type byte is not authenticated; it is only checked against the list.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "protocol/agent_payloads.hpp"
#include "protocol/envelope_sealer.hpp"
#include "protocol/handshake_payloads.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace zembric::protocol {

inline constexpr std::size_t kSecureFrameHeader = 29;
inline constexpr std::size_t kSecureFrameMinimum = kSecureFrameHeader + 16;

struct DecodedFrame {
  std::uint8_t type = 0;
  util::Bytes plaintext;
};

// Checks size, type byte and length field, then opens the envelope. Errors:
// "frame too short: {} bytes (minimum 45)", "unknown frame type byte: 0x{:02X}",
// "frame length mismatch: header says {} ciphertext bytes, got {} total
// (expected {})", "frame MAC verification failed" (over the opener's error).
DecodedFrame decode_frame(std::span<const std::uint8_t> frame, const EnvelopeSealer& session);

// The secure frame carried by a tunnel frame: its `payload` decoded ("base64url
// decode tunnel payload") and opened ("decode_frame on tunnel payload").
DecodedFrame open_tunnel_payload(const TunnelFrame& tunnel, const EnvelopeSealer& session);

// What goes wrong with one inbound agent-mode frame.
class AgentFrameError : public util::Error {
 public:
  enum class Kind {
    malformed_approval_response,
    malformed_stream_chunk,
    malformed_mcp_response,
    chunk_session_mismatch,
    controller,
    unsupported_type,
  };

  AgentFrameError(Kind kind, std::string message) : util::Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

  // "controller error: {}" for a failure of the agent-mode session itself.
  static AgentFrameError controller(std::string_view error);

 private:
  Kind kind_;
};

using PluginPayload =
    std::variant<McpResponsePayload, RunCommandStreamChunk, ApprovalResponsePayload>;

// The payload a decoded frame's type byte names (3, 4 or 6). Throws
// AgentFrameError: "malformed mcp-response payload: {}", "malformed run-command
// stream chunk: {}", "malformed approval-response payload: {}" with the
// reader's error, or "unsupported frame type from plugin: 0x{:02X}".
PluginPayload read_plugin_payload(const DecodedFrame& frame);

// Throws AgentFrameError "chunk session_id {} does not match active session {}"
// when a plugin's payload (a chunk, an MCP response) names another agent
// session than `active`.
void check_payload_session(const util::Uuid& payload_session, const util::Uuid& active);

}  // namespace zembric::protocol
