// Parameter records read from `params` values, result records written as the
// sorted JSON values that responses carry, and the results that clients
// read back typed.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "ipc/params.hpp"
#include "ipc/results.hpp"
#include "json/io.hpp"

namespace zembric::ipc {
namespace {

struct RecordCase {
  std::string name;
  std::function<std::string()> run;
  std::string expected;
};

void PrintTo(const RecordCase& row, std::ostream* out) {
  *out << row.name;
}

// Reads the value as a client's `params` or result value reaches its reader,
// and shows what was read by writing it in declaration order; a failure
// shows as "error: " and the reader's message.
template <class T>
std::function<std::string()> reads(std::string text) {
  return [text = std::move(text)] {
    try {
      return json::write_text(json::read_value<T>(nlohmann::json::parse(text)));
    } catch (const json::ReadError& e) {
      return std::string("error: ") + e.what();
    }
  };
}

// The result as it goes on the wire: through a value, keys sorted.
template <class T>
std::function<std::string()> writes(T record) {
  return [record = std::move(record)] { return json::to_text(json::write_value(record)); };
}

const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const util::Uuid kUuid = util::Uuid::parse(kId);

util::Timestamp at(std::int64_t seconds, std::int64_t nanos) {
  return util::Timestamp(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

RecentTask task_at(util::Timestamp completed_at) {
  return RecentTask{kUuid, "gemini", 1, 0.25, 1e-7, completed_at};
}

std::vector<RecordCase> parameter_cases() {
  return {
      {"submit_minimal",
       reads<DelegationSubmitParams>(
           R"({"prompt":"p","model_requested":"m","max_coins":3,"other":[1]})"),
       R"({"prompt":"p","model_requested":"m","max_coins":3})"},
      {"submit_cwd_null_is_none",
       reads<DelegationSubmitParams>(
           R"({"prompt":"p","model_requested":"m","max_coins":3,"cwd":null,"session_id":"s"})"),
       R"({"prompt":"p","model_requested":"m","max_coins":3,"session_id":"s"})"},
      {"submit_without_model", reads<DelegationSubmitParams>(R"({"prompt":"p","max_coins":3})"),
       "error: missing field `model_requested`"},
      {"submit_fraction",
       reads<DelegationSubmitParams>(R"({"prompt":"p","model_requested":"m","max_coins":12.5})"),
       "error: invalid type: floating point `12.5`, expected u64"},
      {"submit_exponent",
       reads<DelegationSubmitParams>(R"({"prompt":"p","model_requested":"m","max_coins":1e3})"),
       "error: invalid type: floating point `1000.0`, expected u64"},
      {"submit_negative",
       reads<DelegationSubmitParams>(R"({"prompt":"p","model_requested":"m","max_coins":-3})"),
       "error: invalid value: integer `-3`, expected u64"},
      {"submit_array_leaves_off_optionals",
       reads<DelegationSubmitParams>(R"(["p","m",18446744073709551615])"),
       R"({"prompt":"p","model_requested":"m","max_coins":18446744073709551615})"},
      {"submit_array_too_short", reads<DelegationSubmitParams>(R"(["p","m"])"),
       "error: invalid length 2, expected struct DelegationSubmitParams with 6 elements"},
      {"submit_string", reads<DelegationSubmitParams>(R"("p")"),
       R"(error: invalid type: string "p", expected struct DelegationSubmitParams)"},
      {"await_uppercase_uuid",
       reads<DelegationAwaitResultParams>(
           R"({"delegation_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","timeout_secs":null})"),
       R"({"delegation_id":")" + kId + R"("})"},
      {"await_braced_uuid",
       reads<DelegationAwaitResultParams>(
           R"({"delegation_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","timeout_secs":60})"),
       R"({"delegation_id":")" + kId + R"(","timeout_secs":60})"},
      {"await_urn_uuid",
       reads<DelegationAwaitResultParams>(R"(["urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"])"),
       R"({"delegation_id":")" + kId + R"("})"},
      {"await_simple_uuid",
       reads<DelegationAwaitResultParams>(
           R"({"delegation_id":"67e5504410b1426f9247bb680e5fe0c8"})"),
       R"({"delegation_id":")" + kId + R"("})"},
      {"await_uuid_31_digits",
       reads<DelegationAwaitResultParams>(R"({"delegation_id":"67e5504410b1426f9247bb680e5fe0c"})"),
       "error: UUID parsing failed: invalid UUID text `67e5504410b1426f9247bb680e5fe0c`: invalid "
       "length 31, expected 32 or 36 characters"},
      {"await_uuid_bad_character",
       reads<DelegationAwaitResultParams>(
           R"({"delegation_id":"g7e55044-10b1-426f-9247-bb680e5fe0c8"})"),
       "error: UUID parsing failed: invalid UUID text `g7e55044-10b1-426f-9247-bb680e5fe0c8`: "
       "invalid character `g` at offset 0"},
      {"await_uuid_short_group",
       reads<DelegationAwaitResultParams>(
           R"({"delegation_id":"67e55044-10b1-426f-9247-bb680e5fe0c"})"),
       "error: UUID parsing failed: invalid UUID text `67e55044-10b1-426f-9247-bb680e5fe0c`: "
       "invalid length 35, expected 32 or 36 characters"},
      {"await_uuid_as_number", reads<DelegationAwaitResultParams>(R"({"delegation_id":5})"),
       "error: invalid type: integer `5`, expected a formatted UUID string"},
      {"peek_offset_defaults_to_0", reads<DelegationPeekOutputParams>(R"([")" + kId + R"("])"),
       R"({"delegation_id":")" + kId + R"(","offset":0})"},
      {"peek_offset_null",
       reads<DelegationPeekOutputParams>(R"({"delegation_id":")" + kId + R"(","offset":null})"),
       "error: invalid type: null, expected u64"},
      {"dispatch_tool_null_params",
       reads<McpDispatchToolParams>(R"({"delegation_id":")" + kId +
                                    R"(","method":"m","params":null})"),
       R"({"delegation_id":")" + kId + R"(","method":"m","params":null})"},
      {"dispatch_tool_without_params",
       reads<McpDispatchToolParams>(R"({"delegation_id":")" + kId + R"(","method":"m"})"),
       "error: missing field `params`"},
      {"hook_dispatch_without_timeout",
       reads<HookDispatchParams>(R"({"delegation_id":")" + kId + R"(","hook_id":")" + kId +
                                 R"(","event":"e","tool_name":"t","tool_args":{}})"),
       "error: missing field `timeout_ms`"},
      {"permission_dispatch_array_with_null_rationale",
       reads<PermissionDispatchParams>(R"([")" + kId + R"(","s","t",null,4294967295])"),
       R"({"delegation_id":")" + kId +
           R"(","server_name":"s","tool_name":"t","timeout_ms":4294967295})"},
      {"permission_dispatch_array_without_rationale",
       reads<PermissionDispatchParams>(R"([")" + kId + R"(","s","t",100])"),
       "error: invalid type: integer `100`, expected a string"},
      {"next_pending_empty_object", reads<PermissionNextPendingParams>("{}"),
       R"({"timeout_ms":25000})"},
      {"next_pending_empty_array", reads<ContextConfirmNextPendingParams>("[]"),
       R"({"timeout_ms":25000})"},
      {"next_pending_too_long", reads<PermissionNextPendingParams>(R"([1,"a",2])"),
       "error: invalid length 3, expected fewer elements in array"},
      {"next_pending_above_u32",
       reads<ContextConfirmNextPendingParams>(R"({"timeout_ms":4294967296})"),
       "error: invalid value: integer `4294967296`, expected u32"},
      {"respond_keeps_decision_text",
       reads<PermissionRespondParams>(R"({"call_id":")" + kId +
                                      R"(","decision":"Allow_Once","reason":null})"),
       R"({"call_id":")" + kId + R"(","decision":"Allow_Once"})"},
      {"respond_array_needs_reason_position",
       reads<ContextConfirmRespondParams>(R"([")" + kId + R"(","approve"])"),
       "error: invalid length 2, expected struct ContextConfirmRespondParams with 3 elements"},
      {"chat_send_defaults", reads<ChatSessionSendParams>(R"(["c","p"])"),
       R"({"client_session_id":"c","prompt":"p","model_requested":"","session_coin_budget":0})"},
      {"chat_send_model_null",
       reads<ChatSessionSendParams>(
           R"({"client_session_id":"c","prompt":"p","model_requested":null})"),
       "error: invalid type: null, expected a string"},
      {"chat_end_without_session", reads<ChatSessionEndParams>(R"({"session":"c"})"),
       "error: missing field `client_session_id`"},
      {"settings_minimal",
       reads<DaemonSettings>(R"({"max_concurrent":3,"content_categories_excluded":[]})"),
       R"({"max_concurrent":3,"content_categories_excluded":[]})"},
      {"settings_256",
       reads<DaemonSettings>(R"({"max_concurrent":256,"content_categories_excluded":[]})"),
       "error: invalid value: integer `256`, expected u8"},
      {"settings_without_categories", reads<DaemonSettings>(R"({"max_concurrent":3})"),
       "error: missing field `content_categories_excluded`"},
      {"settings_array_of_four", reads<DaemonSettings>(R"([3,null,null,null])"),
       "error: invalid length 4, expected struct DaemonSettings with 5 elements"},
      {"settings_array_of_five", reads<DaemonSettings>(R"([3,"22:00",null,1000,["a"]])"),
       R"({"max_concurrent":3,"quiet_hours_start":"22:00","daily_token_budget":1000,"content_categories_excluded":["a"]})"},
      {"settings_category_not_text",
       reads<DaemonSettings>(R"({"max_concurrent":3,"content_categories_excluded":[1]})"),
       "error: invalid type: integer `1`, expected a string"},
  };
}

std::vector<RecordCase> result_cases() {
  DaemonStatus status;
  status.version = "0.4.15";
  status.last_error = "relay down";
  status.coins_earned = 1.5;
  status.uptime_secs = 3;
  DaemonStatus not_finite = status;
  not_finite.last_error.reset();
  not_finite.coins_earned = std::numeric_limits<double>::infinity();
  not_finite.state = DaemonRunState::paused;

  PermissionDispatchParams bridge_params{kUuid, "github", "create_issue", std::nullopt, 30000};
  McpDispatchToolResult null_result{true, nlohmann::json(nullptr), std::nullopt};
  McpDispatchToolResult no_result{false, std::nullopt, "tool failed"};
  DaemonSettings fixed;
  fixed.max_concurrent = 2;

  return {
      {"status_sorted_with_last_error", writes(status),
       R"({"coins_earned":1.5,"last_error":"relay down","state":"running","tasks_completed":0,"tasks_in_flight":0,"uptime_secs":3,"version":"0.4.15"})"},
      {"status_not_finite_coins_is_null", writes(not_finite),
       R"({"coins_earned":null,"state":"paused","tasks_completed":0,"tasks_in_flight":0,"uptime_secs":3,"version":"0.4.15"})"},
      {"fixed_settings", writes(fixed), R"({"content_categories_excluded":[],"max_concurrent":2})"},
      {"bridge_writes_permission_dispatch_sorted", writes(bridge_params),
       R"({"delegation_id":")" + kId +
           R"(","server_name":"github","timeout_ms":30000,"tool_name":"create_issue"})"},
      {"pending_outcome", writes(DelegationAwaitOutcome{DelegationPending{}}),
       R"({"status":"pending"})"},
      {"failed_outcome", writes(DelegationAwaitOutcome{DelegationFailed{"E", "why"}}),
       R"({"failure_code":"E","failure_reason":"why","status":"failed"})"},
      {"ready_outcome_negative_exit",
       writes(DelegationAwaitOutcome{DelegationReady{"r", -9, 1, 2, 3}}),
       R"({"completion_tokens":2,"duration_ms":3,"exit_code":-9,"prompt_tokens":1,"result":"r","status":"ready"})"},
      {"chunk_without_phase",
       writes(DelegationOutputChunk{"", 0, true, std::nullopt, std::nullopt, {}, {}}),
       R"({"done":true,"next_offset":0,"output":""})"},
      {"tool_result_null_is_kept", writes(null_result), R"({"result":null,"success":true})"},
      {"tool_result_absent_is_left_out", writes(no_result),
       R"({"error":"tool failed","success":false})"},
      {"idle_while_active", writes(IdleState{2, std::nullopt}), R"({"active_delegations":2})"},
      {"empty_settlement", writes(ChatSessionSettlement{}), "{}"},
      {"nothing_pending", writes(PermissionNextPendingResult{}), "{}"},
      {"server_entry_defaults", writes(protocol::McpServerEntry{"fs", "stdio", {}, false}),
       R"({"allowed_by_default":false,"name":"fs","tools":[],"transport":"stdio"})"},
      {"timestamp_whole_seconds", writes(task_at(at(1772366400, 0))),
       R"({"coins":0.25,"completed_at":"2026-03-01T12:00:00Z","duration_secs":1e-7,"id":")" + kId +
           R"(","model":"gemini","tokens":1})"},
      {"timestamp_micros", writes(task_at(at(0, 123456000))),
       R"({"coins":0.25,"completed_at":"1970-01-01T00:00:00.123456Z","duration_secs":1e-7,"id":")" +
           kId + R"(","model":"gemini","tokens":1})"},
      {"timestamp_nanos", writes(task_at(at(0, 1500))),
       R"({"coins":0.25,"completed_at":"1970-01-01T00:00:00.000001500Z","duration_secs":1e-7,"id":")" +
           kId + R"(","model":"gemini","tokens":1})"},
  };
}

std::vector<RecordCase> typed_result_cases() {
  const std::string hook =
      R"("hook_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","event":"PostToolUse","matcher":"Bash")";
  return {
      {"hook_entry_default_timeout",
       reads<protocol::HookEntry>("{" + hook + R"(,"description":null,"command":"rm"})"),
       R"({"hook_id":")" + kId + R"(","event":"PostToolUse","matcher":"Bash","timeout_ms":5000})"},
      {"hook_entry_positional_three",
       reads<protocol::HookEntry>(R"([")" + kId + R"(","Stop","*"])"),
       R"({"hook_id":")" + kId + R"(","event":"Stop","matcher":"*","timeout_ms":5000})"},
      {"hook_entry_timeout_above_u32",
       reads<protocol::HookEntry>("{" + hook + R"(,"timeout_ms":4294967296})"),
       "error: invalid value: integer `4294967296`, expected u32"},
      {"server_entry_defaults",
       reads<protocol::McpServerEntry>(R"({"name":"fs","transport":"stdio"})"),
       R"({"name":"fs","transport":"stdio","tools":[],"allowed_by_default":false})"},
      {"server_entry_positional_without_transport", reads<protocol::McpServerEntry>(R"(["fs"])"),
       "error: invalid length 1, expected struct McpServerEntry with 4 elements"},
      {"tool_entry_needs_schema", reads<protocol::McpToolEntry>(R"({"name":"t"})"),
       "error: missing field `schema`"},
      {"tool_entry_null_schema", reads<protocol::McpToolEntry>(R"({"name":"t","schema":null})"),
       R"({"name":"t","schema":null})"},
      {"catalog_without_hooks", reads<McpGetCatalogResult>(R"({"servers":[["fs","stdio"]]})"),
       R"({"servers":[{"name":"fs","transport":"stdio","tools":[],"allowed_by_default":false}],"hooks":[]})"},
      {"catalog_without_servers", reads<McpGetCatalogResult>(R"({"hooks":[]})"),
       "error: missing field `servers`"},
      {"hook_result_null_args_absent",
       reads<HookDispatchResult>(R"({"decision":"allow","modified_args":null,"stderr":"warn"})"),
       R"({"decision":"allow","stderr":"warn"})"},
      {"hook_result_array_of_three", reads<HookDispatchResult>(R"(["modify",{"b":1},null])"),
       R"({"decision":"modify","modified_args":{"b":1}})"},
      {"hook_result_array_of_two", reads<HookDispatchResult>(R"(["allow",null])"),
       "error: invalid length 2, expected struct HookDispatchResult with 3 elements"},
      {"hook_result_unknown_decision", reads<HookDispatchResult>(R"({"decision":"maybe"})"),
       "error: unknown variant `maybe`, expected one of `allow`, `block`, `modify`"},
      {"permission_result_negative_ttl",
       reads<PermissionDispatchResult>(R"({"decision":"deny_once","ttl_seconds":-1})"),
       "error: invalid value: integer `-1`, expected u32"},
      {"permission_result_ttl_above_u32",
       reads<PermissionDispatchResult>(R"({"decision":"deny_once","ttl_seconds":4294967296})"),
       "error: invalid value: integer `4294967296`, expected u32"},
      {"await_outcome_reads_back",
       reads<DelegationAwaitOutcome>(
           R"({"status":"failed","failure_code":"E","failure_reason":"r"})"),
       R"({"status":"failed","failure_code":"E","failure_reason":"r"})"},
      {"await_outcome_unknown_status", reads<DelegationAwaitOutcome>(R"({"status":"lost"})"),
       "error: unknown variant `lost`, expected one of `pending`, `ready`, `failed`"},
      {"timestamp_with_offset",
       reads<RecentTask>(
           R"({"id":")" + kId +
           R"(","model":"m","tokens":0,"coins":0,"duration_secs":0,"completed_at":"2026-03-01T13:30:00.5+01:30"})"),
       R"({"id":")" + kId +
           R"(","model":"m","tokens":0,"coins":0.0,"duration_secs":0.0,"completed_at":"2026-03-01T12:00:00.500Z"})"},
  };
}

class RecordTableTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTableTest, Matches) {
  EXPECT_EQ(GetParam().run(), GetParam().expected);
}

const auto kName = [](const auto& info) { return info.param.name; };

INSTANTIATE_TEST_SUITE_P(Params, RecordTableTest, ::testing::ValuesIn(parameter_cases()), kName);
INSTANTIATE_TEST_SUITE_P(Results, RecordTableTest, ::testing::ValuesIn(result_cases()), kName);
INSTANTIATE_TEST_SUITE_P(TypedResults, RecordTableTest, ::testing::ValuesIn(typed_result_cases()),
                         kName);

}  // namespace
}  // namespace zembric::ipc
