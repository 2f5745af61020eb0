// `zembric-daemon --mode user` as a whole process against the service
// stand-in: how it ends, and the line it leaves behind.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/daemon_mode.hpp"
#include "ipc/call.hpp"
#include "ipc/client.hpp"
#include "ipc/methods.hpp"
#include "support/background_process.hpp"
#include "support/full_service_standin.hpp"
#include "support/run_process.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"

namespace zembric::daemon {
namespace {

using namespace std::chrono_literals;

class UserModeProcessTest : public test::TempHomeTest {
 protected:
  test::ServiceStandin service;

  using Environment = std::map<std::string, std::optional<std::string>>;

  // A daemon of this test's home: no keychain, browser or proxy.
  Environment daemon_env() const {
    return {{"HOME", home().string()},
            {"ZEMBRIC_LOG", "info"},
            {"ZEMBRIC_LOG_FILTER", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"no_proxy", "127.0.0.1,localhost"}};
  }

  test::ProcessResult user_daemon(std::vector<std::string> args) {
    args.insert(args.begin(),
                {ZEMBRIC_DAEMON_BINARY, "--mode", "user", "--relay-url", service.base_url()});
    return test::run_process(args, {.input = {}, .env = daemon_env()});
  }

  // Signs in through the stand-in's device grant, approved at once.
  static void log_in(test::FullServiceStandin& standin, const Environment& env) {
    standin.grant.set_authorize_answer(test::StandinResponse::json(
        200, test::DeviceGrantStandin::authorize_body(/*interval=*/0, /*expires_in=*/600)));
    standin.grant.script({test::DeviceGrantStandin::success()});
    const auto login = test::run_process(
        {ZEMBRIC_DAEMON_BINARY, "--relay-url", standin.service.base_url(), "login"},
        {.input = {}, .env = env});
    ASSERT_EQ(login.status, 0) << login.err;
  }
};

TEST_F(UserModeProcessTest, WithoutAnyTokenTheRelayLoopEndsTheDaemon) {
  const auto result = user_daemon({"--idle", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: relay loop exited unexpectedly"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("no access token available"), std::string::npos) << result.err;
}

// Calls `method` on the user pipe until the daemon answers (it may not serve
// the pipe yet), it has exited, or a minute has passed; true when answered.
bool call_user_pipe(const std::string& method, const std::atomic<bool>& exited) {
  async::Runtime client;
  const auto path = core::resolve_ipc_pipe_path(core::DaemonMode::user);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool answered = false;
  client.block_on([&]() -> async::Task<void> {
    while (!exited && std::chrono::steady_clock::now() < deadline) {
      try {
        co_await ipc::call_daemon_ipc(path, ipc::ServingMode::user, method, nullptr);
        answered = true;
        co_return;
      } catch (const std::exception&) {
        // Not served yet, or the daemon left before answering.
      }
      async::asio::steady_timer pause(co_await async::asio::this_coro::executor, 20ms);
      co_await pause.async_wait(async::asio::use_awaitable);
    }
  });
  return answered;
}

TEST_F(UserModeProcessTest, ASecondDaemonCannotTakeThePipeAndShutdownEndsTheFirstCleanly) {
  test::ProcessResult result;
  std::atomic<bool> exited = false;
  std::thread daemon([&] {
    result = user_daemon({"--idle", "0", "--access-token", "relay-test-token"});
    exited = true;
  });
  auto* peer = service.relay().next_peer(60s);
  EXPECT_NE(peer, nullptr);
  EXPECT_TRUE(call_user_pipe("idle_state", exited));

  // Its own idle limit ends it should it ever get the pipe.
  const auto second = user_daemon({"--idle", "1", "--access-token", "relay-test-token"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: IPC server exited unexpectedly"), std::string::npos)
      << second.err;

  call_user_pipe("shutdown", exited);
  daemon.join();
  EXPECT_EQ(result.status, 0) << result.err;
  const auto all = result.out + result.err;
  EXPECT_NE(all.find("shutdown signal received \u2014 user daemon exiting"), std::string::npos)
      << all;
}

// The idle watcher looks every 10 s: with a limit of 1 s and nothing to do,
// the first look ends the daemon.
TEST_F(UserModeProcessTest, AnIdleDaemonEndsByItselfAtTheFirstQuietLook) {
  const auto result = user_daemon({"--idle", "1", "--access-token", "relay-test-token"});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto all = result.out + result.err;
  const auto line = all.find("idle timeout reached \u2014 user daemon exiting");
  ASSERT_NE(line, std::string::npos) << all;
  const auto end = all.find('\n', line);
  EXPECT_NE(all.substr(line, end - line).find("\"idle_timeout_secs\":1"), std::string::npos) << all;
}

// The relay, the refresh endpoint and the login are one token family: a
// user daemon started after a device-grant login connects with the login's
// token, and after the relay drops it, refreshes the login's refresh token
// and connects again instead of ending with a revoked refresh family.
TEST_F(UserModeProcessTest, AfterADeviceGrantLoginItConnectsAndRefreshesWithinOneTokenFamily) {
  test::FullServiceStandin standin;
  auto env = daemon_env();
  const auto base = standin.service.base_url();
  ASSERT_NO_FATAL_FAILURE(log_in(standin, env));

  test::ProcessResult result;
  std::atomic<bool> exited = false;
  std::thread daemon([&] {
    result = test::run_process(
        {ZEMBRIC_DAEMON_BINARY, "--mode", "user", "--relay-url", base, "--idle", "0"},
        {.input = {}, .env = env});
    exited = true;
  });
  auto* first = standin.service.relay().next_peer(20s);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->authorization(), "Bearer access-login");
  first->drop();
  auto* second = standin.service.relay().next_peer(20s);
  EXPECT_NE(second, nullptr);
  if (second) EXPECT_EQ(second->authorization(), "Bearer access-1");
  EXPECT_FALSE(exited) << result.err;

  async::Runtime client;
  const auto path = core::resolve_ipc_pipe_path(core::DaemonMode::user);
  client.block_on([&]() -> async::Task<void> {
    for (int attempt = 0; attempt < 500 && !exited; ++attempt) {
      try {
        co_await ipc::call_daemon_ipc(path, ipc::ServingMode::user, "shutdown", nullptr);
        co_return;
      } catch (const std::exception&) {
      }
      async::asio::steady_timer pause(co_await async::asio::this_coro::executor, 20ms);
      co_await pause.async_wait(async::asio::use_awaitable);
    }
  });
  daemon.join();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ((result.out + result.err).find("refresh family revoked"), std::string::npos);
}

// A user daemon killed mid-chat leaves the chat's escrow held, and its client
// cannot end the chat through a new daemon. The next daemon ends it at its
// start, says so, and the coins are free for the next chat.
TEST_F(UserModeProcessTest, AChatLeftOpenByAKilledDaemonIsSettledByTheNextOne) {
  test::FullServiceStandin standin(/*opening_balance=*/135);
  auto env = daemon_env();
  env["ZEMBRIC_POLICY_STRICT"] = "0";
  const auto base = standin.service.base_url();
  ASSERT_NO_FATAL_FAILURE(log_in(standin, env));
  const std::vector<std::string> daemon{
      ZEMBRIC_DAEMON_BINARY, "--mode", "user", "--relay-url", base, "--idle", "0"};
  const auto path = core::resolve_ipc_pipe_path(core::DaemonMode::user);
  const auto chat = [&](std::string client) {
    std::string failure;
    async::Runtime client_runtime;
    client_runtime.block_on([&]() -> async::Task<void> {
      try {
        co_await ipc::call<ipc::method::ChatSessionSend>(
            path, ipc::ServingMode::user,
            ipc::ChatSessionSendParams{.client_session_id = std::move(client),
                                       .prompt = "hello",
                                       .model_requested = "",
                                       .session_coin_budget = 100,
                                       .cwd = std::nullopt,
                                       .asker_id = std::nullopt});
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    return failure;
  };
  const std::atomic<bool> running = false;

  {
    test::BackgroundProcess first(daemon, env, (home() / "first.log").string());
    ASSERT_TRUE(call_user_pipe("idle_state", running));
    EXPECT_EQ(chat("chat-1"), "");
    EXPECT_EQ(standin.wallet.escrow(), 100);
    first.kill_now();
  }
  // Ids only: the prompt and its key stay in the killed process.
  std::ifstream record(home() / ".zembric" / "open-chat-sessions.json");
  const std::string kept((std::istreambuf_iterator<char>(record)), {});
  EXPECT_NE(kept.find("chat_session_id"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("hello"), std::string::npos) << kept;

  const auto second_log = home() / "second.log";
  test::BackgroundProcess second(daemon, env, second_log.string());
  ASSERT_TRUE(call_user_pipe("idle_state", running));
  EXPECT_TRUE(test::wait_until([&] { return standin.wallet.escrow() == 0; }));
  EXPECT_EQ(chat("chat-2"), "");
  EXPECT_EQ(standin.wallet.escrow(), 100);
  call_user_pipe("shutdown", running);
  std::ifstream log(second_log);
  const std::string logged((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(logged.find("ended a chat session left open by an earlier user daemon"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace zembric::daemon
