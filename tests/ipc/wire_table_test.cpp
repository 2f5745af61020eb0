// What goes in on a connection and exactly what comes back, byte for byte,
// through a real server and the scripted handler.

#include <gtest/gtest.h>

#include <string>

#include "ipc_test_support.hpp"
#include "support/temp_home.hpp"

namespace zembric::ipc::test {
namespace {

// Holds a table of byte strings sent to a server and the exact bytes that must come back. Small
// builders assemble request and answer lines from pieces of JSON text, and wire_cases() joins them
// into rows covering framing, parse errors, ids, parameters and results. The parameterised test at
// the end gives each row its own directory, handler and server, sends the input and compares the
// output as text, so member order and line feeds count. A row with a non-empty last_call also
// checks what reached the handler.
struct WireCase {
  std::string name;
  std::string input;
  std::string output;
  // What the handler was last given, when the row checks it.
  std::string last_call;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WireCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const WireCase& row, std::ostream* out) {
  *out << row.name;
}

// The members stand in sorted order because results are written that way at every depth; the
// comparison is on text, so another order here would fail.
const std::string kStatus =
    R"({"coins_earned":0.0,"state":"running","tasks_completed":0,"tasks_in_flight":0,"uptime_secs":7,"version":"test"})";
// Has no line feed, so that a row can choose the ending itself: a line feed, CR LF, nothing at
// all, or extra text. It is 42 characters long, which is why the x in " x" is reported at column
// 44.
const std::string kStatusRequest = R"({"jsonrpc":"2.0","id":1,"method":"status"})";
// Uses kStatus while being initialised, so it must stay below it. Rows that vary only the framing
// or the ignored members all expect this same line.
const std::string kStatusResponse = R"({"jsonrpc":"2.0","id":1,"result":)" + kStatus + "}\n";

// Both id and message are JSON text and go in unchanged, so a message brings its own quotes: id 5,
// code -32600 and "m" in quotes give
// {"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"m"}}. A line that cannot be read as a
// request is answered with id null. The columns in those messages count from 1 and mark where
// reading stopped: with a second "id" key after the 24 characters {"jsonrpc":"2.0","id":1, the key
// ends at column 28.
std::string error_line(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":)" + message + "}}\n";
}

// The id is JSON text too, and the expected one may differ from what was sent: object ids come
// back with sorted keys and string ids with their escapes rewritten. Integers must come back digit
// for digit, including 18446744073709551615, the largest unsigned 64-bit value, which a double
// could not hold exactly.
std::string result_line(const std::string& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}\n";
}

// Builds one complete line with its line feed, so calls can be joined with + to send several
// requests on one connection. The id and params are JSON text, while the method is a bare name
// that gets its quotes here and is not escaped.
std::string request(const std::string& id, const std::string& method,
                    const std::string& params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + '"';
  // Empty params leave the member out, which is not the same input as the text null. Both are
  // refused by settings.set, and rows cover each.
  if (!params.empty()) line += R"(,"params":)" + params;
  return line + "}\n";
}

// A depth of 2 gives [[]]. The request object around the id is a level of its own, so 126 arrays
// make 127 levels and pass, while 127 make 128 and are refused. In that row 40 characters come
// before the id, so the bracket that goes too deep is the 127th, at column 40 + 127 = 167.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The plain lower-case spelling, which is also the one the handler is given. Rows that send the
// same id in braces and capitals, or with a urn:uuid: prefix, expect this form in last_call.
const std::string kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Rows are independent of each other, but inside a row order matters: the answers to several
// requests are expected one after another in the order sent. A parse error leaves the connection
// open, so the next line is still answered, while invalid UTF-8 closes it and the valid request
// behind it gets nothing. Blank lines, including ones with white space outside ASCII, produce no
// answer.
std::vector<WireCase> wire_cases() {
  // Some neighbouring rows differ in one detail only. A repeated key is an error at the top level,
  // but inside params the last one wins: offsets 5 and 9 reach the handler as 9, and next_offset
  // is 14 with five characters of output. For the next_pending methods, missing or unreadable
  // params mean a wait of 0, an empty object or array means 25000, and [5000] means 5000. The
  // version is checked before the method, so a request wrong in both gets -32600.
  return {
      // Framing.
      {"status", kStatusRequest + "\n", kStatusResponse, ""},
      {"crlf_line_ending", kStatusRequest + "\r\n", kStatusResponse, ""},
      {"last_line_without_line_feed", kStatusRequest, kStatusResponse, ""},
      {"blank_lines_get_no_answer", "\n  \t\n\r\n\xC2\xA0\xE3\x80\x80\n" + kStatusRequest + "\n",
       kStatusResponse, ""},
      {"only_blank_lines", " \n\n\t\n", "", ""},
      {"requests_answered_in_order",
       request("1", "pause") + request("2", "status") + request("3", "idle_state"),
       result_line("1", "null") + result_line("2", kStatus) +
           result_line("3", R"({"active_delegations":0,"idle_since_secs":12})"),
       ""},
      {"connection_stays_open_after_an_error", "oops\n" + kStatusRequest + "\n",
       error_line(
           "null", -32700,
           R"("Parse error: syntax error while parsing value - invalid literal; last read: 'o' at line 1 column 1")") +
           kStatusResponse,
       ""},
      {"invalid_utf8_ends_the_connection_unanswered", "\"\xFF\"\n" + kStatusRequest + "\n", "", ""},

      // Unreadable lines: -32700 with id null.
      {"missing_id",
       R"({"jsonrpc":"2.0","method":"status"})"
       "\n",
       error_line("null", -32700, R"("Parse error: missing field `id` at line 1 column 35")"), ""},
      {"missing_method",
       R"({"jsonrpc":"2.0","id":1})"
       "\n",
       error_line("null", -32700, R"("Parse error: missing field `method` at line 1 column 24")"),
       ""},
      {"missing_jsonrpc",
       R"({"id":1,"method":"status"})"
       "\n",
       error_line("null", -32700, R"("Parse error: missing field `jsonrpc` at line 1 column 26")"),
       ""},
      {"duplicate_top_level_key",
       R"({"jsonrpc":"2.0","id":1,"id":2,"method":"status"})"
       "\n",
       error_line("null", -32700, R"("Parse error: duplicate field `id` at line 1 column 28")"),
       ""},
      {"wrong_member_type",
       R"({"jsonrpc":"2.0","id":1,"method":5})"
       "\n",
       error_line(
           "null", -32700,
           R"("Parse error: invalid type: integer `5`, expected a string at line 1 column 34")"),
       ""},
      {"text_after_the_request", kStatusRequest + " x\n",
       error_line("null", -32700, R"("Parse error: trailing characters at line 1 column 44")"), ""},
      {"number_instead_of_request", "5\n",
       error_line(
           "null", -32700,
           R"("Parse error: invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1")"),
       ""},
      {"null_instead_of_request", "null\n",
       error_line(
           "null", -32700,
           R"("Parse error: invalid type: null, expected struct JsonRpcRequest at line 1 column 4")"),
       ""},
      {"array_too_short",
       R"(["2.0",3])"
       "\n",
       error_line(
           "null", -32700,
           R"("Parse error: invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9")"),
       ""},
      {"array_too_long",
       R"(["2.0",3,"status",null,1])"
       "\n",
       error_line("null", -32700, R"("Parse error: trailing characters at line 1 column 23")"), ""},
      {"nesting_at_the_limit",
       R"({"jsonrpc":"2.0","method":"status","id":)" + nested_arrays(126) + "}\n",
       result_line(nested_arrays(126), kStatus), ""},
      {"nesting_too_deep",
       R"({"jsonrpc":"2.0","method":"status","id":)" + nested_arrays(127) + "}\n",
       error_line("null", -32700,
                  R"("Parse error: recursion limit exceeded at line 1 column 167")"),
       ""},

      // Version, method and id.
      {"id_null_is_valid",
       R"({"jsonrpc":"2.0","id":null,"method":"status"})"
       "\n",
       result_line("null", kStatus), ""},
      {"wrong_version",
       R"({"jsonrpc":"1.0","id":5,"method":"status"})"
       "\n",
       error_line("5", -32600, R"("Invalid Request: jsonrpc must be '2.0'")"), ""},
      {"version_checked_before_method",
       R"({"jsonrpc":"2.0 ","id":5,"method":"nope"})"
       "\n",
       error_line("5", -32600, R"("Invalid Request: jsonrpc must be '2.0'")"), ""},
      {"method_case_matters", request("\"a\"", "Status"),
       error_line(R"("a")", -32601, R"("Method not found: Status")"), ""},
      {"object_id_echoed_sorted",
       R"({"id":{"b":1,"a":[true,{"d":0,"c":1.5}]},"method":"status","jsonrpc":"2.0"})"
       "\n",
       result_line(R"({"a":[true,{"c":1.5,"d":0}],"b":1})", kStatus), ""},
      {"integer_ids_echoed_exactly",
       request("18446744073709551615", "pause") + request("-7", "pause"),
       result_line("18446744073709551615", "null") + result_line("-7", "null"), ""},
      {"string_id_echoed", request(R"("x\"\n\u00e9")", "pause"),
       result_line("\"x\\\"\\n\xC3\xA9\"", "null"), ""},
      {"array_form",
       R"(["2.0",3,"status"])"
       "\n",
       result_line("3", kStatus), ""},
      {"array_form_with_params",
       R"(["2.0",4,"settings.set",{"max_concurrent":3,"content_categories_excluded":[]}])"
       "\n",
       result_line("4", "null"),
       R"(settings.set {"max_concurrent":3,"content_categories_excluded":[]})"},
      {"unknown_members_ignored",
       R"({"jsonrpc":"2.0","id":1,"method":"status","extra":{"x":[1,{}]}})"
       "\n",
       kStatusResponse, ""},

      // Parameters.
      {"params_ignored_by_status", request("1", "status", R"("anything")"), kStatusResponse, ""},
      {"required_params_missing", request("1", "settings.set"),
       error_line("1", -32602, R"("settings.set requires params")"), ""},
      {"required_params_null", request("1", "settings.set", "null"),
       error_line("1", -32602, R"("settings.set requires params")"), ""},
      {"params_of_the_wrong_kind", request("1", "delegation.submit", R"("x")"),
       error_line(
           "1", -32602,
           R"("Invalid params: invalid type: string \"x\", expected struct DelegationSubmitParams")"),
       ""},
      {"params_out_of_range",
       request("1", "settings.set", R"({"max_concurrent":256,"content_categories_excluded":[]})"),
       error_line("1", -32602, R"("Invalid params: invalid value: integer `256`, expected u8")"),
       ""},
      {"duplicate_key_inside_params_keeps_the_last",
       request(
           "1", "delegation.peek_output",
           R"({"delegation_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","offset":5,"offset":9})"),
       result_line("1", R"({"done":false,"next_offset":14,"output":"xxxxx","phase":"running"})"),
       R"(delegation.peek_output {"delegation_id":")" + kUuid + R"(","offset":9})"},
      {"next_pending_without_params_waits_0", request("1", "permission.next_pending"),
       result_line("1", "{}"), "permission.next_pending 0"},
      {"next_pending_empty_object_waits_default", request("1", "permission.next_pending", "{}"),
       result_line(
           "1", R"({"prompt":{"call_id":"00000000-0000-0000-0000-0000000000ff","delegation_id":")" +
                    kUuid + R"(","server_name":"github","tool_name":"create_issue"}})"),
       "permission.next_pending 25000"},
      {"next_pending_array_form", request("1", "permission.next_pending", "[5000]"),
       result_line(
           "1", R"({"prompt":{"call_id":"00000000-0000-0000-0000-0000000000ff","delegation_id":")" +
                    kUuid + R"(","server_name":"github","tool_name":"create_issue"}})"),
       "permission.next_pending 5000"},
      {"next_pending_unreadable_params_wait_0",
       request("1", "context.next_pending", R"({"timeout_ms":-1})"), result_line("1", "{}"),
       "context.next_pending 0"},
      {"context_prompt_sorted_at_every_depth", request("1", "context.next_pending", "[]"),
       result_line(
           "1",
           R"({"prompt":{"confirm_id":"00000000-0000-0000-0000-0000000000ff","counts":{"hooks":1,"mcp_servers":2},"delegation_id":")" +
               kUuid +
               R"(","drift_from_previous":true,"project_key":"proj","shape_hash":"abc","stance":"prompt"}})"),
       "context.next_pending 25000"},

      // Results and failures.
      {"operation_failure_shows_only_its_own_message",
       request("1", "delegation.submit", R"({"prompt":"p","model_requested":"m","max_coins":10})"),
       error_line("1", -32603, R"("delegation.submit failed: submitting delegation")"), ""},
      {"void_failure", request("1", "resume"),
       error_line("1", -32603, R"("resume failed: resuming")"), ""},
      {"respond_answers_empty_object",
       request("1", "permission.respond",
               R"({"call_id":")" + kUuid + R"(","decision":"Allow_Once"})"),
       result_line("1", "{}"),
       R"(permission.respond {"call_id":")" + kUuid + R"(","decision":"Allow_Once"})"},
      {"chat_send_wraps_the_delegation_id",
       request("1", "chat_session.send", R"({"client_session_id":"c","prompt":"hi"})"),
       result_line("1", R"({"delegation_id":")" + kUuid + R"("})"),
       R"(chat_session.send {"client_session_id":"c","prompt":"hi","model_requested":"","session_coin_budget":0})"},
      {"settlement_leaves_out_absent_members",
       request("1", "chat_session.end", R"({"client_session_id":"c"})"),
       result_line("1",
                   R"({"actual_coins_charged":-3,"saved_percent":40,"session_coin_budget":100})"),
       ""},
      {"await_outcome_tagged_and_sorted",
       request("1", "delegation.await_result", R"(["urn:uuid:)" + kUuid + R"(",null])"),
       result_line(
           "1",
           R"({"completion_tokens":20,"duration_ms":1500,"exit_code":-1,"prompt_tokens":10,"result":"done","status":"ready"})"),
       R"(delegation.await_result {"delegation_id":")" + kUuid + R"("})"},
      {"catalog_sorted", request("1", "mcp.get_catalog", R"({"delegation_id":")" + kUuid + R"("})"),
       result_line(
           "1",
           R"({"hooks":[{"event":"PreToolUse","hook_id":"00000000-0000-0000-0000-0000000000ff","matcher":"*","timeout_ms":5000}],)"
           R"("servers":[{"allowed_by_default":true,"name":"fs","tools":[{"name":"read","schema":{"properties":{"a":{},"b":{}},"type":"object"}}],"transport":"stdio"}]})"),
       ""},
      {"hook_dispatch",
       request("1", "hook.dispatch",
               R"({"delegation_id":")" + kUuid + R"(","hook_id":")" + kUuid +
                   R"(","event":"PreToolUse","tool_name":"t","tool_args":null,"timeout_ms":100})"),
       result_line("1", R"({"decision":"modify","modified_args":{"a":2,"z":1}})"),
       R"(hook.dispatch {"delegation_id":")" + kUuid + R"(","hook_id":")" + kUuid +
           R"(","event":"PreToolUse","tool_name":"t","tool_args":null,"timeout_ms":100})"},
      {"permission_dispatch",
       request("1", "permission.dispatch",
               R"([")" + kUuid + R"(","github","create_issue",null,30000])"),
       result_line("1", R"({"decision":"allow_for_session","ttl_seconds":600})"), ""},
      {"recent_tasks", request("1", "recent_tasks"),
       result_line(
           "1",
           R"([{"coins":0.5,"completed_at":"2026-03-01T12:00:00.250Z","duration_secs":3.0,"id":")" +
               kUuid + R"(","model":"claude","tokens":12}])"),
       ""},
      {"settings_get", request("1", "settings.get"),
       result_line(
           "1",
           R"({"content_categories_excluded":["gambling"],"max_concurrent":4,"quiet_hours_start":"22:00"})"),
       ""},
      {"result_text_that_is_not_utf8",
       request("1", "mcp.dispatch_tool",
               R"({"delegation_id":")" + kUuid + R"(","method":"m","params":null})"),
       error_line("1", -32603, R"("Internal error: result holds text that is not valid UTF-8")"),
       ""},
      {"second_shutdown_fails", request("1", "shutdown") + request("2", "shutdown"),
       result_line("1", "null") +
           error_line("2", -32603, R"("shutdown failed: shutdown already requested")"),
       ""},
  };
}

// The fixture is built anew for each row, so no socket file or open connection carries over from
// one row to the next.
class WireTableTest : public ::testing::TestWithParam<WireCase> {
 protected:
  zembric::test::TempDir dir_;
  // Initialised from dir_, so the order of these two members matters. A socket address holds at
  // most 107 bytes of path, and the short file name leaves that room to the directory.
  std::string socket_path_ = (dir_.path() / "d.sock").string();
};

TEST_P(WireTableTest, AnswersExactly) {
  const auto& row = GetParam();
  // A fresh handler per row keeps its state apart: the second_shutdown_fails row needs its first
  // shutdown to succeed, and last_call() must not show a call from another row. The test keeps its
  // own pointer to ask the handler afterwards.
  auto handler = std::make_shared<ScriptedHandler>();
  ServerThread server(socket_path_, handler);
  // Compares everything received on the connection, so an extra answer fails as surely as a
  // missing one. An empty expected output means that the connection ended without an answer.
  EXPECT_EQ(exchange_raw(socket_path_, row.input), row.output);
  // An empty last_call means the row does not check it, not that the handler was left alone. The
  // text shows the parameters after reading, with defaults filled in and members not sorted as
  // they are in results: chat_session.send without a model arrives with "model_requested":"" and
  // "session_coin_budget":0.
  if (!row.last_call.empty()) EXPECT_EQ(handler->last_call(), row.last_call);
}

// The row name becomes the end of the test name, as in Rows/WireTableTest.AnswersExactly/status,
// so a single row can be run with a filter. GoogleTest accepts only ASCII letters, digits and
// underscores there and needs each name to be unique; a new row that breaks this stops the whole
// test program, not just its own test.
INSTANTIATE_TEST_SUITE_P(Rows, WireTableTest, ::testing::ValuesIn(wire_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zembric::ipc::test
