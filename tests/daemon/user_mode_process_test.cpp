// `zembric-daemon --mode user` as a whole process against the service
// stand-in: how it ends, and the line it leaves behind.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "core/daemon_mode.hpp"
#include "ipc/client.hpp"
#include "support/run_process.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"

namespace zembric::daemon {
namespace {

using namespace std::chrono_literals;

class UserModeProcessTest : public test::TempHomeTest {
 protected:
  test::ServiceStandin service;

  test::ProcessResult user_daemon(std::vector<std::string> args) {
    args.insert(args.begin(),
                {ZEMBRIC_DAEMON_BINARY, "--mode", "user", "--relay-url", service.base_url()});
    return test::run_process(args, {.input = {},
                                    .env = {{"HOME", home().string()},
                                            {"ZEMBRIC_LOG", "info"},
                                            {"ZEMBRIC_LOG_FILTER", std::nullopt},
                                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                            {"DISPLAY", std::nullopt},
                                            {"WAYLAND_DISPLAY", std::nullopt},
                                            {"NO_PROXY", "127.0.0.1,localhost"},
                                            {"no_proxy", "127.0.0.1,localhost"}}});
  }
};

TEST_F(UserModeProcessTest, WithoutAnyTokenTheRelayLoopEndsTheDaemon) {
  const auto result = user_daemon({"--idle", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: relay loop exited unexpectedly"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("no access token available"), std::string::npos) << result.err;
}

TEST_F(UserModeProcessTest, ShutdownOverTheUserPipeEndsItCleanly) {
  test::ProcessResult result;
  std::atomic<bool> exited = false;
  std::thread daemon([&] {
    result = user_daemon({"--idle", "0", "--access-token", "relay-test-token"});
    exited = true;
  });
  // Connected to the relay: the pipe is served by then or very soon after.
  auto* peer = service.relay().next_peer(60s);
  EXPECT_NE(peer, nullptr);
  async::Runtime client;
  const auto path = core::resolve_ipc_pipe_path(core::DaemonMode::user);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  client.block_on([&]() -> async::Task<void> {
    for (;;) {
      try {
        co_await ipc::call_daemon_ipc(path, ipc::ServingMode::user, "shutdown", nullptr);
        co_return;
      } catch (const std::exception& e) {
        // The pipe is not served yet, or the daemon left before answering.
        if (exited) co_return;
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << e.what();
          co_return;
        }
      }
      async::asio::steady_timer pause(co_await async::asio::this_coro::executor, 20ms);
      co_await pause.async_wait(async::asio::use_awaitable);
    }
  });
  daemon.join();
  EXPECT_EQ(result.status, 0) << result.err;
  const auto all = result.out + result.err;
  EXPECT_NE(all.find("shutdown signal received \u2014 user daemon exiting"), std::string::npos)
      << all;
}

}  // namespace
}  // namespace zembric::daemon
