#pragma once
// What an agent-mode plug-in sends the donor inside secure frames: answers to
// MCP tool calls, streamed command output and answers to approval requests.
// These come from outside the system, with lower camel-case keys; the system
// never writes one.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "protocol/decision_vocabularies.hpp"
#include "util/uuid.hpp"

namespace zembric::protocol {

// Secure-frame type bytes of the payloads the donor takes.
inline constexpr std::uint8_t kMcpResponseFrame = 3;
inline constexpr std::uint8_t kRunCommandStreamChunkFrame = 4;
inline constexpr std::uint8_t kApprovalResponseFrame = 6;

struct McpResponsePayload {
  util::Uuid session_id;
  util::Uuid tool_call_id;
  bool is_error = false;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error_message;

  friend bool operator==(const McpResponsePayload&, const McpResponsePayload&) = default;
};

constexpr auto describe_record(std::type_identity<McpResponsePayload>) {
  using T = McpResponsePayload;
  return json::record<T>("McpResponsePayload", json::field("sessionId", &T::session_id),
                         json::field("toolCallId", &T::tool_call_id),
                         json::field("isError", &T::is_error).defaulted(),
                         json::field("result", &T::result).skip_if_none(),
                         json::field("errorMessage", &T::error_message).skip_if_none());
}

// One piece of a command's output; one sequence counts over both streams.
struct RunCommandStreamChunk {
  util::Uuid session_id;
  util::Uuid tool_call_id;
  std::uint32_t streaming_seq = 0;
  StreamSource source = StreamSource::stdout_stream;
  std::string data_b64;  // standard alphabet, padded
  bool final = false;

  friend bool operator==(const RunCommandStreamChunk&, const RunCommandStreamChunk&) = default;
};

constexpr auto describe_record(std::type_identity<RunCommandStreamChunk>) {
  using T = RunCommandStreamChunk;
  return json::record<T>("RunCommandStreamChunk", json::field("sessionId", &T::session_id),
                         json::field("toolCallId", &T::tool_call_id),
                         json::field("streamingSeq", &T::streaming_seq),
                         json::field("source", &T::source), json::field("dataB64", &T::data_b64),
                         json::field("final", &T::final));
}

struct ApprovalResponsePayload {
  util::Uuid approval_id;
  PermissionDecision decision = PermissionDecision::deny_once;
  std::optional<std::string> reason;

  friend bool operator==(const ApprovalResponsePayload&, const ApprovalResponsePayload&) = default;
};

constexpr auto describe_record(std::type_identity<ApprovalResponsePayload>) {
  using T = ApprovalResponsePayload;
  return json::record<T>("ApprovalResponsePayload", json::field("approvalId", &T::approval_id),
                         json::field("decision", &T::decision),
                         json::field("reason", &T::reason).skip_if_none());
}

}  // namespace zembric::protocol
