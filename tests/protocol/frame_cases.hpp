/*
 * Supplies sample frames with fixed contents, so that their JSON can be compared with stored text.
 * The id and time constants are built by parsing text and are shared by the cases, and by tests
 * that need known values. frame_cases puts them together into a new list on each call, mixing
 * ordinary values with numeric limits, empty lists and absent optionals.
 */
#pragma once
// One frame of every kind, with its optional members present and absent,
// named as in the golden file data/frames.golden.

#include <string>
#include <vector>

#include "protocol/frame.hpp"

namespace zembric::protocol::test {

// The name is the key of a line in the golden file and also a GoogleTest parameter name. It must
// therefore be unique, hold no space, and consist of letters, digits and underscores.
struct NamedFrame {
  std::string name;
  Frame frame;
};

inline util::Uuid id(const char* text) {
  return util::Uuid::parse(text);
}
inline util::Timestamp at(const char* text) {
  return util::parse_rfc3339(text);
}

// The ids differ from one another, so swapping two id members of a frame shows up in its JSON.
// Cases that use the same id twice, such as handshake_reply, cannot show this.
inline const util::Uuid kTask = id("6f1c2b9e-3d4a-4e8f-9a0b-1c2d3e4f5a6b");
inline const util::Uuid kAgent = id("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
inline const util::Uuid kCall = id("f0e1d2c3-b4a5-4968-8776-655443322110");
// The times cover a whole second, half a second and a single nanosecond, so fractions of different
// lengths appear in the written frames.
inline const util::Timestamp kNoon = at("2025-03-04T12:00:00Z");
inline const util::Timestamp kMillis = at("2025-03-04T12:00:00.5Z");
inline const util::Timestamp kNanos = at("2025-03-04T12:00:00.000000001Z");
inline const std::string kKey43 = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";

inline std::vector<NamedFrame> frame_cases() {
  // 4294967295, 18446744073709551615 and 255 are the largest unsigned values of 32, 64 and 8 bits.
  // The smallest signed values are written as a subtraction because 2147483648 does not fit a
  // 32-bit int, nor 9223372036854775808 a signed 64-bit type, so a plain minus sign before them
  // would not do. The relay errors add quotes, a line break and a non-ASCII letter to test
  // escaping. A new case here also needs its line in the golden file.
  std::vector<NamedFrame> cases{
      {"hello", HelloPayload{{kTask, kAgent}, 30, kMillis}},
      {"hello_no_agents", HelloPayload{{}, 4294967295u, kNoon}},
      {"heartbeat", HeartbeatPayload{kAgent,
                                     "claude-sonnet",
                                     18446744073709551615u,
                                     255,
                                     4,
                                     {"adult", "gambling"},
                                     "0.4.15",
                                     kNanos,
                                     "c2ln"}},
      {"heartbeat_no_remaining",
       HeartbeatPayload{kAgent, "gemini-pro", std::nullopt, 0, 1, {}, "0.4.15", kNoon, ""}},
      {"task_assignment",
       TaskAssignment{kTask, kAgent, kKey43, kKey43, "ZW52ZWxvcGU", "claude-opus", 10000, "cli",
                      "anthropic", "claude", kMillis}},
      {"task_assignment_bare", TaskAssignment{kTask, kAgent, "", "", "cHJvbXB0", "m", std::nullopt,
                                              std::nullopt, std::nullopt, std::nullopt, kNoon}},
      {"task_accepted", TaskAck{kTask, kAgent}},
      {"task_rejected", TaskRejection{kTask, kAgent, "max_concurrency"}},
      {"tunnel_frame", TunnelFrame{kTask, kCall, 18446744073709551615u, "AwAAABA"}},
      {"task_receipt", TaskReceipt{kTask, kAgent, 0, 1200, 340, 56, 9000, 8000, kMillis, {15, 0}}},
      {"task_receipt_failed", TaskReceipt{kTask, kAgent, -1, 0, 0, 0, 12, 0, kNoon, {}}},
      {"task_state", TaskStatePayload{kTask, "RUNNING", "claude-opus", "on its way", kNanos}},
      {"task_state_bare",
       TaskStatePayload{kTask, "PENDING_MATCH", std::nullopt, std::nullopt, kNoon}},
      {"delegation_request",
       DelegationRequestPayload{kTask, kAgent, kKey43, "c2ln", kMillis, kCall}},
      {"delegation_request_plain",
       DelegationRequestPayload{kTask, kAgent, kKey43, "c2ln", kNoon, std::nullopt}},
      {"handshake_reply", HandshakeReplyPayload{kTask, kTask, kKey43, "c2ln", kMillis}},
      {"task_result",
       TaskResultPayload{kTask, kTask, "b3V0cHV0", 2, 10, 20, 0, 3000, 2500, kNanos}},
      {"tool_call", ToolCallPayload{kTask, kCall, "dG9vbA", kMillis}},
      {"tool_result", ToolResultPayload{kTask, kCall, "cmVzdWx0", kNoon}},
      {"task_token", TaskTokenPayload{kTask, 2, "Y2h1bms", true, false}},
      {"task_token_last", TaskTokenPayload{kTask, 3, "", false, true}},
      {"hook_run", HookRunPayload{kTask, kCall, "aG9vaw", kMillis}},
      {"hook_result", HookResultPayload{kTask, kCall, "ZGVjaXNpb24", kNoon}},
      {"permission_request", PermissionRequestPayload{kTask, kCall, "YXNr", kNanos}},
      {"permission_grant", PermissionGrantPayload{kTask, kCall, "Z3JhbnQ", kMillis}},
      {"control_pause", ControlMessage::pause},
      {"control_resume", ControlMessage::resume},
      {"control_drain", ControlMessage::drain},
      {"relay_error", RelayErrorFrame{"rate_limited", "slow down \"please\"\n", kTask}},
      {"relay_error_bare", RelayErrorFrame{"internal", "Überlastung", std::nullopt}},
      {"settings_update", SettingsUpdatePayload{-2147483647 - 1, std::vector<std::string>{"crypto"},
                                                8, 22, 6, -9223372036854775807 - 1}},
      {"settings_update_bare", SettingsUpdatePayload{258, std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt, std::nullopt}},
  };
  return cases;
}

}  // namespace zembric::protocol::test
