// The user daemon's IPC handler through the real socket: which methods it
// serves, the fixed answers of a daemon without work, the idle state as the
// idle watcher sees it, and a shutdown that answers its caller before it
// stops the daemon.

#include "user/user_ipc_handler.hpp"

#include <gtest/gtest.h>

#include <future>

#include "user_ipc_fixture.hpp"

namespace zembric::user {
namespace {

using namespace std::chrono_literals;
using testing::UserIpcTest;

TEST_F(UserIpcTest, MethodsOfAnotherModeAreRefusedAfterTheirParamsAreChecked) {
  start();
  const auto id = util::Uuid::v4().to_string();
  struct Case {
    const char* method;
    nlohmann::json params;
    int code;
    std::string message;
  };
  const std::vector<Case> cases{
      {"mcp.get_catalog",
       {{"delegation_id", id}},
       -32603,
       "mcp.get_catalog failed: mcp.get_catalog is only available in donor mode"},
      {"mcp.get_catalog", nullptr, -32602, "mcp.get_catalog requires params"},
      {"hook.dispatch",
       {{"delegation_id", id},
        {"hook_id", id},
        {"event", "PreToolUse"},
        {"tool_name", "t"},
        {"tool_args", {}},
        {"timeout_ms", 5}},
       -32603,
       "hook.dispatch failed: hook.dispatch is only available in donor mode"},
      {"permission.dispatch",
       {{"delegation_id", id}, {"server_name", "s"}, {"tool_name", "t"}, {"timeout_ms", 5}},
       -32603,
       "permission.dispatch failed: permission.dispatch is only available in donor mode"},
      {"mcp.dispatch_tool",
       {{"delegation_id", id}, {"method", "tools/list"}, {"params", {}}},
       -32603,
       "mcp.dispatch_tool failed: mcp.dispatch_tool is only available in donor mode"},
      {"chat_session.end", nullptr, -32602, "chat_session.end requires params"},
      {"delegation.submit",
       {{"prompt", "p"}},
       -32602,
       "Invalid params: missing field `model_requested`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto answer = call_raw(c.method, c.params);
    EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump();
    EXPECT_EQ(answer["error"]["message"].get<std::string>().substr(0, c.message.size()), c.message)
        << answer.dump();
  }
}

TEST_F(UserIpcTest, ADaemonWithoutWorkAnswersFixedValuesAndIgnoresSettings) {
  start();
  const auto status = call_raw("status", nullptr)["result"];
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["version"], "0.4.15");
  EXPECT_EQ(status["tasks_completed"], 0);
  EXPECT_EQ(status["tasks_in_flight"], 0);
  EXPECT_EQ(status["coins_earned"], 0.0);
  EXPECT_LE(status["uptime_secs"].get<std::uint64_t>(), 60u);
  EXPECT_FALSE(status.contains("last_error"));

  EXPECT_EQ(call_raw("pause", nullptr)["result"], nullptr);
  EXPECT_EQ(call<ipc::method::Status>().state, ipc::DaemonRunState::running);
  EXPECT_EQ(call_raw("resume", nullptr)["result"], nullptr);
  call<ipc::method::SettingsSet>(ipc::DaemonSettings{.max_concurrent = 5,
                                                     .quiet_hours_start = "22:00",
                                                     .quiet_hours_end = std::nullopt,
                                                     .daily_token_budget = 9,
                                                     .content_categories_excluded = {"x"}});
  EXPECT_EQ(call_raw("settings.get", nullptr)["result"],
            nlohmann::json::parse(R"({"max_concurrent":2,"content_categories_excluded":[]})"));
  state_->delegation_started();
  state_->delegation_ended();
  EXPECT_TRUE(call<ipc::method::RecentTasks>().empty());
}

TEST_F(UserIpcTest, IdleStateCountsActiveDelegationsAndOtherwiseTheTimeSinceTheLastResult) {
  start();
  clock_->advance(7s);
  EXPECT_EQ(call_raw("idle_state", nullptr)["result"],
            nlohmann::json::parse(R"({"active_delegations":0,"idle_since_secs":7})"));
  state_->delegation_started();
  clock_->advance(100s);
  // However old the last activity, an active delegation is not idle.
  EXPECT_EQ(call_raw("idle_state", nullptr)["result"],
            nlohmann::json::parse(R"({"active_delegations":1})"));
  state_->touch_activity();
  state_->delegation_ended();
  clock_->advance(5s);
  EXPECT_EQ(call<ipc::method::IdleStateQuery>(),
            (ipc::IdleState{.active_delegations = 0, .idle_since_secs = 5}));
}

TEST_F(UserIpcTest, CountersSaturateAtZero) {
  start();
  state_->delegation_ended();
  state_->delegation_ended();
  EXPECT_EQ(call<ipc::method::IdleStateQuery>().active_delegations, 0u);
  state_->delegation_started();
  EXPECT_EQ(call<ipc::method::IdleStateQuery>().active_delegations, 1u);
}

TEST_F(UserIpcTest, ShutdownAnswersItsCallerBeforeTheSignalAndOnlyOnce) {
  // The operation alone takes the request and does not stop anything: only
  // the written answer does.
  const UserIpcHandler direct("0.4.15", std::chrono::steady_clock::now(), state_);
  daemon_.block_on([&]() -> async::Task<void> { co_await direct.shutdown(); });
  EXPECT_FALSE(state_->shutdown.fired());
  direct.after_reply("status");
  EXPECT_FALSE(state_->shutdown.fired());
  direct.after_reply("shutdown");
  EXPECT_TRUE(state_->shutdown.fired());
}

TEST_F(UserIpcTest, ShutdownThroughTheSocketAnswersNullThenFiresAndRefusesTheSecond) {
  start();
  EXPECT_EQ(call_raw("shutdown", nullptr),
            nlohmann::json::parse(R"({"id":1,"jsonrpc":"2.0","result":null})"));
  for (int i = 0; i < 2000 && !state_->shutdown.fired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(state_->shutdown.fired());
  const auto again = call_failure<ipc::method::Shutdown>();
  EXPECT_EQ(again.code, -32603);
  EXPECT_EQ(again.message, "shutdown failed: shutdown already requested");
}

TEST_F(UserIpcTest, TwoShutdownsAtOnceSucceedOnce) {
  start();
  auto first = std::async(std::launch::async, [&] { return call_raw("shutdown", nullptr); });
  auto second = std::async(std::launch::async, [&] { return call_raw("shutdown", nullptr); });
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_EQ(a.contains("result") + b.contains("result"), 1) << a.dump() << b.dump();
  const auto& refused = a.contains("error") ? a : b;
  EXPECT_EQ(refused["error"]["message"], "shutdown failed: shutdown already requested");
}

}  // namespace
}  // namespace zembric::user
