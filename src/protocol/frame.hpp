#pragma once
// The relay Frame: one JSON object per WebSocket message, whose `type` names
// its kind and whose other keys are the kind's payload members, flattened into
// the same object. Written with `type` first and the payload in declaration
// order; read with the tag anywhere in the object, payload keys picked by the
// payload's own reader, and the positional form ([tag, members...]) too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json/codec.hpp"
#include "json/debug_text.hpp"
#include "protocol/handshake_payloads.hpp"
#include "protocol/task_payloads.hpp"

namespace zembric::protocol {

// The relay's flow control of a connection; in a frame `{"type":"control",
// "action":"pause"}`. The daemon only logs it.
enum class ControlMessage { pause, resume, drain };

constexpr std::array<std::string_view, 3> vocabulary_spellings(std::type_identity<ControlMessage>) {
  return {"pause", "resume", "drain"};
}

// The kinds in declaration order; a reader lists the tags in this order when
// it refuses an unknown one.
using FramePayload =
    std::variant<HelloPayload, HeartbeatPayload, TaskAssignment, TaskAck, TaskRejection,
                 TunnelFrame, TaskReceipt, TaskStatePayload, DelegationRequestPayload,
                 HandshakeReplyPayload, TaskResultPayload, ToolCallPayload, ToolResultPayload,
                 TaskTokenPayload, HookRunPayload, HookResultPayload, PermissionRequestPayload,
                 PermissionGrantPayload, ControlMessage, RelayErrorFrame, SettingsUpdatePayload>;

inline constexpr std::size_t kFrameKinds = std::variant_size_v<FramePayload>;

// The value of `type` of each kind, by variant index.
inline constexpr std::array<std::string_view, kFrameKinds> kFrameTags{
    "hello",           "heartbeat",          "task_assignment",
    "task_accepted",   "task_rejected",      "tunnel_frame",
    "task_receipt",    "task_state",         "delegation_request",
    "handshake_reply", "task_result",        "tool_call",
    "tool_result",     "task_token",         "hook_run",
    "hook_result",     "permission_request", "permission_grant",
    "control",         "relay_error",        "settings_update"};

// The name of each kind in debug renderings, by variant index.
inline constexpr std::array<std::string_view, kFrameKinds> kFrameVariantNames{
    "Hello",         "Heartbeat",         "TaskAssignment",  "TaskAccepted",      "TaskRejected",
    "TunnelFrame",   "TaskReceipt",       "TaskState",       "DelegationRequest", "HandshakeReply",
    "TaskResult",    "ToolCall",          "ToolResult",      "TaskToken",         "HookRun",
    "HookResult",    "PermissionRequest", "PermissionGrant", "Control",           "RelayError",
    "SettingsUpdate"};

struct Frame : FramePayload {
  using FramePayload::FramePayload;
  using FramePayload::operator=;

  const FramePayload& payload() const { return *this; }
  FramePayload& payload() { return *this; }

  std::string_view tag() const { return kFrameTags[index()]; }
  std::string_view variant_name() const { return kFrameVariantNames[index()]; }

  friend bool operator==(const Frame& a, const Frame& b) { return a.payload() == b.payload(); }
};

// Appends the frame's compact JSON to `out`.
void serialize_frame(const Frame& frame, std::string& out);

// A whole JSON document holding one frame; ReadError on failure.
Frame deserialize_frame_text(std::string_view text);
// The same from bytes, which must be UTF-8.
Frame deserialize_frame_bytes(std::span<const std::uint8_t> bytes);

// "ToolCall(ToolCallPayload { delegation_id: ..., ... })"; a control frame
// shows only its value: "Control(Pause)". For "unexpected frame" warnings.
std::string debug_text(const Frame& frame);

}  // namespace zembric::protocol

namespace zembric::json {

template <>
struct Codec<protocol::Frame> {
  static protocol::Frame read(Node& node, const ReadContext& context);
  static void write(Writer& writer, const protocol::Frame& frame);
};

template <>
struct DebugText<protocol::Frame> {
  static void append(std::string& out, const protocol::Frame& frame);
};

}  // namespace zembric::json
