// Reading frames: the tag anywhere, unknown members skipped, positional form,
// and the refusals with their reader messages.

#include <gtest/gtest.h>

#include <regex>

#include "frame_cases.hpp"
#include "json/io.hpp"
#include "printing.hpp"
#include "protocol/relay_message.hpp"

namespace zembric::protocol {

namespace {

using test::kAgent;
using test::kTask;

// These strings are built from constants in the included header. Those are inline variables
// defined earlier in this translation unit, so they are initialised first.
const std::string kTaskText = kTask.to_string();
const std::string kAgentText = kAgent.to_string();

// The message without its " at line L column C" suffix.
std::string read_failure(const std::string& text) {
  // Catches only the reader's own error type, so any other exception still fails the test that
  // called this.
  try {
    deserialize_frame_text(text);
  } catch (const json::ReadError& e) {
    // The pattern is anchored at the end, so just the trailing position goes and the rest of the
    // message stays exact. Expected messages can then be written without counting columns, which
    // shift with the ids and helpers used to build the text.
    return std::regex_replace(e.what(), std::regex(" at line \\d+ column \\d+$"), "");
  }
  // Matches none of the expected messages, so a text that is wrongly accepted shows up as a clear
  // difference.
  return "read succeeded";
}

std::string frame_text(const Frame& frame) {
  std::string out;
  serialize_frame(frame, out);
  return out;
}

// The text is a complete JSON document and expected is the frame it must produce. Payload structs
// convert to Frame, so the rows can name the payload directly.
struct ReadCase {
  const char* name;
  std::string text;
  Frame expected;
};

class FrameReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FrameReadTest, ReadsTheExpectedFrame) {
  EXPECT_EQ(deserialize_frame_text(GetParam().text), GetParam().expected);
}

// Mixes arrays, objects and null at several depths, so a reader that skips an unknown member must
// find its matching end and not stop at the first closing bracket.
const std::string kNested = R"({"a":[1,{"b":[[],{}]}],"c":null})";

// The positional rows give the tag first and then the members in order. A control action may there
// be an index, so 1 means resume, the second of pause, resume and drain. The task_token row stops
// after its text, and both flags fall back to false. Null and absence give the same empty
// optional, as model and message show in the task_state row. UUIDs may be upper case, in braces,
// prefixed with urn:uuid: or without hyphens. 14:00 at +02:00 equals kNoon, which is 12:00 UTC.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameReadTest,
    ::testing::Values(
        ReadCase{"TagAfterFields",
                 R"({"task_id":")" + kTaskText + R"(","agent_id":")" + kAgentText +
                     R"(","type":"task_accepted"})",
                 TaskAck{kTask, kAgent}},
        ReadCase{"TagBetweenFields",
                 R"({"task_id":")" + kTaskText + R"(","type":"task_accepted","agent_id":")" +
                     kAgentText + R"("})",
                 TaskAck{kTask, kAgent}},
        ReadCase{"UnknownNestedMembersSkipped",
                 R"({"type":"task_accepted","x":)" + kNested + R"(,"task_id":")" + kTaskText +
                     R"(","agent_id":")" + kAgentText + R"(","y":[)" + kNested + "]}",
                 TaskAck{kTask, kAgent}},
        ReadCase{"SpacesAndLineBreakAround",
                 " \t{\"type\" : \"control\", \"action\" : \"pause\"}\r\n ", ControlMessage::pause},
        ReadCase{"ControlIgnoresFurtherEntries",
                 R"({"type":"control","reason":{"x":1},"action":"drain"})", ControlMessage::drain},
        ReadCase{"PositionalFrame",
                 R"(["task_rejected",")" + kTaskText + R"(",")" + kAgentText + R"(","busy"])",
                 TaskRejection{kTask, kAgent, "busy"}},
        ReadCase{"PositionalControlByIndex", R"(["control",1])", ControlMessage::resume},
        ReadCase{"PositionalControlBySpelling", R"(["control","drain"])", ControlMessage::drain},
        ReadCase{"PositionalDefaultsLeftOff", R"(["task_token",")" + kTaskText + R"(",7,"abc"])",
                 TaskTokenPayload{kTask, 7, "abc", false, false}},
        ReadCase{"UpperCaseAndSimpleUuids",
                 R"({"type":"task_accepted","task_id":"6F1C2B9E-3D4A-4E8F-9A0B-1C2D3E4F5A6B",)"
                 R"("agent_id":"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"})",
                 TaskAck{kTask, kAgent}},
        ReadCase{
            "UrnAndBareHexUuids",
            R"({"type":"task_accepted","task_id":"urn:uuid:6f1c2b9e-3d4a-4e8f-9a0b-1c2d3e4f5a6b",)"
            R"("agent_id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"})",
            TaskAck{kTask, kAgent}},
        ReadCase{"OffsetTimeConvertedToUtc",
                 R"({"type":"tool_call","delegation_id":")" + kTaskText + R"(","call_id":")" +
                     kAgentText +
                     R"(","encrypted_envelope":"","forwarded_at":"2025-03-04T14:00:00+02:00"})",
                 ToolCallPayload{kTask, kAgent, "", test::kNoon}},
        ReadCase{"TaskStateNullModel",
                 R"({"type":"task_state","delegation_id":")" + kTaskText +
                     R"(","state":"RUNNING","model":null,"timestamp":"2025-03-04T12:00:00Z"})",
                 TaskStatePayload{kTask, "RUNNING", std::nullopt, std::nullopt, test::kNoon}},
        ReadCase{"TaskTokenFlagsDefaultToFalse",
                 R"({"type":"task_token","delegation_id":")" + kTaskText +
                     R"(","chunk_index":0,"text":""})",
                 TaskTokenPayload{kTask, 0, "", false, false}},
        ReadCase{"ReceiptDefaults",
                 R"({"type":"task_receipt","task_id":")" + kTaskText + R"(","donor_id":")" +
                     kAgentText +
                     R"(","exit_code":-1,"prompt_tokens":1,"completion_tokens":2,"duration_ms":3,)"
                     R"("completed_at":"2025-03-04T12:00:00Z"})",
                 TaskReceipt{kTask, kAgent, -1, 1, 2, 0, 3, 0, test::kNoon, {}}},
        ReadCase{"DelegationRequestNullSession",
                 R"({"type":"delegation_request","delegation_id":")" + kTaskText +
                     R"(","agent_id":")" + kAgentText +
                     R"(","user_eph_pub":"k","user_sig":"s","forwarded_at":"2025-03-04T12:00:00Z",)"
                     R"("agent_session_id":null})",
                 DelegationRequestPayload{kTask, kAgent, "k", "s", test::kNoon, std::nullopt}},
        ReadCase{"SettingsWidths",
                 R"({"type":"settings_update","max_concurrent_total":2147483647,)"
                 R"("daily_token_budget":-5,"quiet_hours_end":null})",
                 SettingsUpdatePayload{2147483647, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, -5}},
        ReadCase{"HelloLimits",
                 R"({"type":"hello","agent_ids":[],"heartbeat_interval_secs":4294967295,)"
                 R"("server_time":"2025-03-04T12:00:00Z"})",
                 HelloPayload{{}, 4294967295u, test::kNoon}},
        ReadCase{"TunnelSequenceLimits",
                 R"({"type":"tunnel_frame","task_id":")" + kTaskText + R"(","session_id":")" +
                     kAgentText + R"(","sequence":0,"payload":""})",
                 TunnelFrame{kTask, kAgent, 0, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is the reader's wording without the position, since read_failure removes that before
// the comparison.
struct FailureCase {
  const char* name;
  std::string text;
  std::string message;
};

class FrameRefusalTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FrameRefusalTest, RefusesWithTheReaderMessage) {
  EXPECT_EQ(read_failure(GetParam().text), GetParam().message);
}

// The order is part of the expected message, so a new or renamed frame kind changes this text too.
// The message is compared in full, which also makes it a check on the spelling of the tags.
const std::string kAllTags =
    "one of `hello`, `heartbeat`, `task_assignment`, `task_accepted`, `task_rejected`, "
    "`tunnel_frame`, `task_receipt`, `task_state`, `delegation_request`, `handshake_reply`, "
    "`task_result`, `tool_call`, `tool_result`, `task_token`, `hook_run`, `hook_result`, "
    "`permission_request`, `permission_grant`, `control`, `relay_error`, `settings_update`";

// A forwarded call with the given members after the tag.
std::string tool_result(const std::string& members) {
  // The members follow a comma already written here, so callers pass them without a leading one.
  return R"({"type":"tool_result",)" + members + "}";
}
// Holds the two ids with no comma at either end. A caller that adds members starts its addition
// with a comma.
const std::string kCallIds =
    R"("delegation_id":")" + kTaskText + R"(","call_id":")" + kAgentText + R"(")";

// The number is passed as JSON text because 256 and -1 could not be stored in the 8-bit member of
// a real payload. The other members are valid, so a refusal can be traced to this one.
std::string heartbeat_with(const std::string& tasks_in_flight) {
  return R"({"type":"heartbeat","donor_id":")" + kAgentText +
         R"(","model":"m","remaining_tokens":null,"tasks_in_flight":)" + tasks_in_flight +
         R"(,"max_concurrent":1,"excluded_categories":[],"daemon_version":"v",)"
         R"("timestamp":"2025-03-04T12:00:00Z","signature":""})";
}

// Takes raw JSON so that a fraction or a quoted number can stand where the sequence belongs, and
// not just an integer out of range.
std::string tunnel_with(const std::string& sequence) {
  return R"({"type":"tunnel_frame","task_id":")" + kTaskText + R"(","session_id":")" + kAgentText +
         R"(","sequence":)" + sequence + R"(,"payload":""})";
}

// Leaves out exit_code, which is required. The extra text goes straight before the closing brace,
// so it is either empty, which tests the missing member, or starts with a comma.
std::string receipt_with(const std::string& extra) {
  return R"({"type":"task_receipt","task_id":")" + kTaskText + R"(","donor_id":")" + kAgentText +
         R"(","prompt_tokens":1,"completion_tokens":2,"duration_ms":3,)"
         R"("completed_at":"2025-03-04T12:00:00Z")" +
         extra + "}";
}

// The numeric rows sit just outside the limits: 256 for u8, 4294967296 for u32, 2147483648 for i32
// and -1 for unsigned members. When several members are missing, the first in record order is
// named: CallIdMissingFirst lacks call_id and forwarded_at, and the message gives call_id. A
// member with a default may be absent but not null, as thinking_tokens shows. The action index is
// accepted in the positional form alone, so 0 in an object is refused, and 3 is one past the last
// index. Repeating a tag or member is an error even with the same value.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameRefusalTest,
    ::testing::Values(
        FailureCase{"CapitalisedTag", R"({"type":"Hello"})",
                    "unknown variant `Hello`, expected " + kAllTags},
        FailureCase{"NumericTag", R"({"type":5})",
                    "invalid type: integer `5`, expected variant identifier"},
        FailureCase{"EmptyObject", "{}", "missing field `type`"},
        FailureCase{"EmptyArray", "[]", "missing field `type`"},
        FailureCase{"TwoTags", R"({"type":"control","action":"drain","type":"control"})",
                    "duplicate field `type`"},
        FailureCase{"NotAnObject", R"("hello")",
                    "invalid type: string \"hello\", expected internally tagged enum Frame"},
        FailureCase{"NullFrame", "null",
                    "invalid type: null, expected internally tagged enum Frame"},
        FailureCase{"ControlWithoutAction", R"({"type":"control"})", "missing field `action`"},
        FailureCase{"ControlUnknownAction", R"({"type":"control","action":"stop"})",
                    "unknown variant `stop`, expected one of `pause`, `resume`, `drain`"},
        FailureCase{"ControlTwoActions", R"({"type":"control","action":"pause","action":"pause"})",
                    "duplicate field `action`"},
        FailureCase{"ControlIndexOnlyPositional", R"({"type":"control","action":0})",
                    "invalid type: integer `0`, expected variant identifier"},
        FailureCase{"ControlIndexOutOfRange", R"(["control",3])",
                    "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        FailureCase{"TwoFrames", R"({"type":"control","action":"pause"}{"type":"control"})",
                    "trailing characters"},
        FailureCase{"TasksInFlight256", heartbeat_with("256"),
                    "invalid value: integer `256`, expected u8"},
        FailureCase{"TasksInFlightNegative", heartbeat_with("-1"),
                    "invalid value: integer `-1`, expected u8"},
        FailureCase{"IntervalTooLarge",
                    R"({"type":"hello","agent_ids":[],"heartbeat_interval_secs":4294967296,)"
                    R"("server_time":"2025-03-04T12:00:00Z"})",
                    "invalid value: integer `4294967296`, expected u32"},
        FailureCase{"SequenceNegative", tunnel_with("-1"),
                    "invalid value: integer `-1`, expected u64"},
        FailureCase{"SequenceFraction", tunnel_with("1.5"),
                    "invalid type: floating point `1.5`, expected u64"},
        FailureCase{"SequenceString", tunnel_with(R"("7")"),
                    "invalid type: string \"7\", expected u64"},
        FailureCase{"ExitCodeMissing", receipt_with(""), "missing field `exit_code`"},
        FailureCase{"ExitCodeNull", receipt_with(R"(,"exit_code":null)"),
                    "invalid type: null, expected i32"},
        FailureCase{"ThinkingTokensNull", receipt_with(R"(,"exit_code":0,"thinking_tokens":null)"),
                    "invalid type: null, expected u64"},
        FailureCase{"ResultMissingTaskIdFirst",
                    R"({"type":"task_result","delegation_id":")" + kTaskText +
                        R"(","encrypted_envelope":"","prompt_tokens":1,"completion_tokens":1,)"
                        R"("duration_ms":1,"completed_at":"2025-03-04T12:00:00Z"})",
                    "missing field `task_id`"},
        FailureCase{"ForwardedAtMissing", tool_result(kCallIds + R"(,"encrypted_envelope":"")"),
                    "missing field `forwarded_at`"},
        FailureCase{
            "CallIdMissingFirst",
            tool_result(R"("delegation_id":")" + kTaskText + R"(","encrypted_envelope":"")"),
            "missing field `call_id`"},
        FailureCase{
            "CallIdTwice",
            tool_result(kCallIds + R"(,"call_id":")" + kAgentText +
                        R"(","encrypted_envelope":"","forwarded_at":"2025-03-04T12:00:00Z")"),
            "duplicate field `call_id`"},
        FailureCase{"SettingsWithoutMaximum",
                    R"({"type":"settings_update","daily_token_budget":1})",
                    "missing field `max_concurrent_total`"},
        FailureCase{"SettingsMaximumTooLarge",
                    R"({"type":"settings_update","max_concurrent_total":2147483648})",
                    "invalid value: integer `2147483648`, expected i32"},
        FailureCase{
            "ShortUuid",
            R"({"type":"task_accepted","task_id":"6f1c2b9e-3d4a-4e8f-9a0b-1c2d3e4f5a6","agent_id":")" +
                kAgentText + R"("})",
            "UUID parsing failed: invalid UUID text `6f1c2b9e-3d4a-4e8f-9a0b-1c2d3e4f5a6`: "
            "invalid length 35, expected 32 or 36 characters"},
        FailureCase{"UuidNotAString",
                    R"({"type":"task_accepted","task_id":7,"agent_id":")" + kAgentText + R"("})",
                    "invalid type: integer `7`, expected a formatted UUID string"},
        FailureCase{
            "BadTime",
            R"({"type":"hello","agent_ids":[],"heartbeat_interval_secs":1,)"
            R"("server_time":"2025-02-30T12:00:00Z"})",
            "invalid RFC 3339 timestamp `2025-02-30T12:00:00Z`: day out of range for the month"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReadingTest, SettingsWithOnlyTheMaximumWritesOnlyIt) {
  const auto frame =
      deserialize_frame_text(R"({"max_concurrent_total":258,"type":"settings_update"})");
  // The tag came last in the input but is written first. The absent settings are left out and not
  // written as null, so reading the result again gives the same empty optionals.
  EXPECT_EQ(frame_text(frame), R"({"type":"settings_update","max_concurrent_total":258})");
}

TEST(FrameReadingTest, NestingLimitCountsTheFrameObject) {
  // Builds a frame whose deepest point is the given number of levels down. The frame object is the
  // first level, so one fewer array is opened. levels must be at least 1, because levels - 1
  // becomes a string length.
  const auto nested = [](int levels) {
    return R"({"type":"control","action":"pause","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // 126 arrays inside the frame object make 127 levels, the deepest that is accepted. One more
  // array reaches 128 and is refused. The arrays belong to an unknown member, so skipped content
  // counts towards the limit too.
  EXPECT_EQ(deserialize_frame_text(nested(127)), Frame(ControlMessage::pause));
  EXPECT_EQ(read_failure(nested(128)), "recursion limit exceeded");
}

TEST(FrameReadingTest, ReadsFromAJsonValueToo) {
  // nlohmann::json keeps object keys sorted by default, so in the parsed value type comes after
  // agent_id, reason and task_id, wherever the text had it. Reading must therefore cope with a tag
  // that follows the members it describes.
  const auto value =
      nlohmann::json::parse(R"({"task_id":")" + kTaskText + R"(","agent_id":")" + kAgentText +
                            R"(","type":"task_rejected","reason":"insufficient_capacity"})");
  EXPECT_EQ(json::read_value<Frame>(value),
            Frame(TaskRejection{kTask, kAgent, "insufficient_capacity"}));
}

TEST(FrameReadingTest, DebugRenderingNamesVariantRecordAndEveryMember) {
  // Ids are printed bare, without the quotes that string members get. The variant name and the
  // record name both appear, and they differ: TaskAccepted holds a TaskAck.
  EXPECT_EQ(debug_text(Frame(TaskAck{kTask, kAgent})),
            "TaskAccepted(TaskAck { task_id: " + kTaskText + ", agent_id: " + kAgentText + " })");
  EXPECT_EQ(debug_text(Frame(ControlMessage::drain)), "Control(Drain)");
  // An absent optional prints as None and a present one as Some(...). Quotes inside a string are
  // escaped, and the half second of kMillis prints as .500.
  EXPECT_EQ(
      debug_text(Frame(TaskStatePayload{kTask, "RUNNING", std::nullopt, "a\"b", test::kMillis})),
      "TaskState(TaskStatePayload { delegation_id: " + kTaskText +
          R"(, state: "RUNNING", model: None, message: Some("a\"b"), )"
          "timestamp: 2025-03-04T12:00:00.500Z })");
  // A string longer than kDebugTextLimit is cut to that many characters, and the full length in
  // bytes follows the closing quote. The expected text uses the constant, so the limit can change
  // without an edit here as long as it stays below the 1000 characters used.
  EXPECT_EQ(
      debug_text(Frame(PermissionGrantPayload{kTask, kAgent, std::string(1000, 'A'), test::kNoon})),
      "PermissionGrant(PermissionGrantPayload { delegation_id: " + kTaskText + ", call_id: " +
          kAgentText + ", encrypted_envelope: \"" + std::string(json::kDebugTextLimit, 'A') +
          "\"... (1000 bytes), forwarded_at: 2025-03-04T12:00:00Z })");
}

}  // namespace
}  // namespace zembric::protocol
