// The helper-internal handler and the interface's defaults, as the
// dispatcher answers them.

#include "ipc/basic_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ipc/dispatcher.hpp"
#include "ipc_test_support.hpp"

namespace zembric::ipc::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string answer(std::shared_ptr<const IpcHandler> handler, std::string line) {
  return run_task([&]() -> async::Task<std::string> {
    co_return write_jsonrpc_response(co_await dispatch_ipc_request(handler, line));
  });
}

std::shared_ptr<const IpcHandler> helper_handler(Clock::time_point started_at = Clock::now()) {
  return std::make_shared<BasicIpcHandler>("0.4.15", started_at);
}

struct RefusalCase {
  std::string method;
  std::string params;
  std::string message;
};

void PrintTo(const RefusalCase& row, std::ostream* out) {
  *out << row.method;
}

const std::string kId = R"("67e55044-10b1-426f-9247-bb680e5fe0c8")";

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, NamesTheModeThatServesTheMethod) {
  const auto& row = GetParam();
  std::string line = R"({"jsonrpc":"2.0","id":9,"method":")" + row.method + '"';
  if (!row.params.empty()) line += R"(,"params":)" + row.params;
  line += "}";
  EXPECT_EQ(answer(helper_handler(), line),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":")" + row.method +
                " failed: " + row.message + R"("}})");
}

INSTANTIATE_TEST_SUITE_P(
    HelperInternal, RefusalTest,
    ::testing::Values(RefusalCase{"delegation.submit",
                                  R"({"prompt":"p","model_requested":"m","max_coins":1})",
                                  "delegation.submit is only available in user mode"},
                      RefusalCase{"delegation.await_result", "[" + kId + "]",
                                  "delegation.await_result is only available in user mode"},
                      RefusalCase{"delegation.peek_output", "[" + kId + "]",
                                  "delegation.peek_output is only available in user mode"},
                      RefusalCase{"mcp.dispatch_tool", "[" + kId + R"(,"m",null])",
                                  "mcp.dispatch_tool is only available in donor mode"},
                      RefusalCase{"mcp.get_catalog", "[" + kId + "]",
                                  "mcp.get_catalog is only available in donor mode"},
                      RefusalCase{"hook.dispatch",
                                  "[" + kId + "," + kId + R"(,"PreToolUse","t",{},1])",
                                  "hook.dispatch is only available in donor mode"},
                      RefusalCase{"permission.dispatch", "[" + kId + R"(,"s","t",null,1])",
                                  "permission.dispatch is only available in donor mode"},
                      RefusalCase{"permission.next_pending", "",
                                  "permission.next_pending is only available in user mode"},
                      RefusalCase{"permission.respond", "[" + kId + R"(,"allow_once",null])",
                                  "permission.respond is only available in user mode"},
                      RefusalCase{"context.next_pending", "{}",
                                  "context.next_pending is only available in user mode"},
                      RefusalCase{"context.respond", "[" + kId + R"(,"reject",null])",
                                  "context.respond is only available in user mode"},
                      RefusalCase{"chat_session.send", R"(["c","p"])",
                                  "chat_session.send is only available in user mode"},
                      RefusalCase{"chat_session.end", R"(["c"])",
                                  "chat_session.end is only available in user mode"},
                      RefusalCase{"shutdown", "", "shutdown not supported in this mode"}),
    [](const auto& info) {
      auto name = info.param.method;
      for (auto& c : name) {
        if (c == '.') c = '_';
      }
      return name;
    });

TEST(BasicIpcHandlerTest, AnswersStatusSettingsAndIdleStateWithFixedValues) {
  const auto handler = helper_handler(Clock::now() + 1h);
  EXPECT_EQ(
      answer(handler, R"({"jsonrpc":"2.0","id":1,"method":"status"})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"coins_earned":0.0,"state":"running","tasks_completed":0,"tasks_in_flight":0,"uptime_secs":0,"version":"0.4.15"}})");
  EXPECT_EQ(answer(handler, R"({"jsonrpc":"2.0","id":1,"method":"recent_tasks"})"),
            R"({"jsonrpc":"2.0","id":1,"result":[]})");
  EXPECT_EQ(answer(handler, R"({"jsonrpc":"2.0","id":1,"method":"idle_state"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"active_delegations":0}})");
  for (const auto* method : {"pause", "resume"}) {
    EXPECT_EQ(
        answer(handler, std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"("})"),
        R"({"jsonrpc":"2.0","id":1,"result":null})");
  }
  // Settings are accepted and change nothing.
  EXPECT_EQ(
      answer(
          handler,
          R"({"jsonrpc":"2.0","id":1,"method":"settings.set","params":{"max_concurrent":9,"quiet_hours_start":"1","content_categories_excluded":["x"]}})"),
      R"({"jsonrpc":"2.0","id":1,"result":null})");
  EXPECT_EQ(
      answer(handler, R"({"jsonrpc":"2.0","id":1,"method":"settings.get"})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"content_categories_excluded":[],"max_concurrent":2}})");
}

TEST(BasicIpcHandlerTest, ParamsAreCheckedBeforeTheRefusal) {
  EXPECT_EQ(
      answer(helper_handler(), R"({"jsonrpc":"2.0","id":1,"method":"mcp.get_catalog"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"mcp.get_catalog requires params"}})");
}

TEST(BasicIpcHandlerTest, UptimeIsWholeSecondsSinceStartAndNeverNegative) {
  const auto start = Clock::now();
  EXPECT_EQ(whole_seconds_since(start, start), 0u);
  EXPECT_EQ(whole_seconds_since(start, start + 1900ms), 1u);
  EXPECT_EQ(whole_seconds_since(start, start + 2s), 2u);
  EXPECT_EQ(whole_seconds_since(start, start - 5s), 0u);
  const auto status =
      run_task([handler = helper_handler(Clock::now() - 1500ms)] { return handler->status(); });
  EXPECT_EQ(status.uptime_secs, 1u);
}

}  // namespace
}  // namespace zembric::ipc::test
