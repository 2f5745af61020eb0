// Reaching and starting the user daemon: the probe, the arguments of a
// started daemon, its failures, and — against the real daemon — that it is
// detached from the client and that two clients starting it at once end with
// one daemon.

#include "client/user_daemon_link.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/daemon_mode.hpp"
#include "daemon_processes.hpp"
#include "ipc/client.hpp"
#include "support/fake_user_daemon.hpp"
#include "support/run_task.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::client {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Replaces only the socket lookup and leaves the other fields at their defaults. The path is
// captured by value, so the link stays valid after the caller's string is gone.
UserDaemonLink link_to(const std::string& path) {
  UserDaemonLink link;
  link.socket_path = [path] { return path; };
  return link;
}

class UserDaemonLinkTest : public test::TempHomeTest {
 protected:
  std::string socket_path() const { return (home() / "user.sock").string(); }
};

TEST(UserDaemonArguments, IdleTimeOnlyWhenGiven) {
  EXPECT_EQ(user_daemon_arguments(std::nullopt),
            (std::vector<std::string>{"--mode", "user", "--background"}));
  EXPECT_EQ(user_daemon_arguments(600),
            (std::vector<std::string>{"--mode", "user", "--background", "--idle", "600"}));
}

// The same link is probed before and after the fake daemon is constructed, so the changed answer
// can come only from something now listening on the path.
TEST_F(UserDaemonLinkTest, ReachableOnlyWhileSomethingListens) {
  const auto link = link_to(socket_path());
  EXPECT_FALSE(test::run_task([&] { return user_daemon_reachable(link); }));
  test::FakeUserDaemon daemon(socket_path(), std::vector<Json>{});
  EXPECT_TRUE(test::run_task([&] { return user_daemon_reachable(link); }));
}

TEST_F(UserDaemonLinkTest, ARunningDaemonIsUsedAndNothingIsStarted) {
  test::FakeUserDaemon daemon(socket_path(), std::vector<Json>{});
  auto link = link_to(socket_path());
  link.program = "/nonexistent/zembric-daemon";  // would fail if started
  // failure_of yields the exception the task ended with, or null when it completed; null here
  // shows that the unusable program above was never launched.
  EXPECT_EQ(test::failure_of([&]() -> async::Task<bool> {
              co_await ensure_user_daemon_running(link, 600);
              co_return true;
            }),
            nullptr);
}

// Walks through the ways a start can fail: the program cannot be launched, it exits early with or
// without error output, or it keeps running without opening its socket.
TEST_F(UserDaemonLinkTest, StartFailuresNameWhatFailed) {
  const auto failing = home() / "failing-daemon";
  test::write_file(
      failing,
      "#!/bin/sh\nprintf 'Error: relay loop exited\\n\\nCaused by:\\n    no token\\n' >&2\n"
      "exit 3\n");
  // The script is launched as a program, so it needs the execute bit; without it the case would
  // fail at spawning instead of reporting status 3.
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  const auto silent = home() / "silent-daemon";
  test::write_file(silent, "#!/bin/sh\nsleep 2\n");
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  struct Case {
    std::string program;
    int probes;
    std::string message;
  };
  // The probe count decides which failure is seen. With 60000 probes 1 ms apart there is ample
  // time to notice an exit, while 3 probes run out long before the silent script's two-second
  // sleep ends. The "5 s" in the last message is fixed text and does not follow these shortened
  // settings.
  const std::vector<Case> cases{
      {"/nonexistent/zembric-daemon", 3, "spawning user daemon via /nonexistent/zembric-daemon"},
      // Ends before it answers: what it said.
      {failing.string(), 60000,
       "the user daemon ended with status 3 before its socket answered:\nError: relay loop "
       "exited\n\nCaused by:\n    no token"},
      {"/bin/true", 60000,
       "the user daemon ended with status 0 before its socket answered.\nIts log: `zembric-daemon "
       "daemon logs`."},
      // Runs on without answering.
      {silent.string(), 3,
       "user daemon did not become reachable within 5 s after auto-spawn.\nRun `zembric-daemon "
       "--mode user` manually to diagnose startup errors."},
  };
  for (const auto& c : cases) {
    auto link = link_to(socket_path());
    link.program = c.program;
    link.probes = c.probes;
    link.probe_interval = 1ms;
    const auto error = test::failure_of([&]() -> async::Task<bool> {
      co_await ensure_user_daemon_running(link, std::nullopt);
      co_return true;
    });
    // Stops the test on a null error, which would leave the next line without an exception to
    // unwrap. The front of the chain is the outermost message, the one compared here.
    ASSERT_NE(error, nullptr) << c.program;
    EXPECT_EQ(util::error_chain(error).front(), c.message);
  }
}

TEST_F(UserDaemonLinkTest, APermissionDecisionRefusedByTheDaemonStillCountsAsSent) {
  // The scripted reply is a JSON-RPC error. The send must still complete without throwing, and the
  // request the fake recorded proves that the decision really went out.
  test::FakeUserDaemon daemon(
      socket_path(),
      std::vector<Json>{
          {{"jsonrpc", "2.0"},
           {"error",
            {{"code", -32000}, {"message", "no pending permission prompt with call_id x"}}}}});
  const auto link = link_to(socket_path());
  EXPECT_EQ(test::failure_of([&]() -> async::Task<bool> {
              co_await send_permission_decision(link, "x", "allow_once");
              co_return true;
            }),
            nullptr);
  // The count is asserted first because the following lines index the first request.
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0]["method"], "permission.respond");
  EXPECT_EQ(daemon.requests()[0]["params"], (Json{{"call_id", "x"}, {"decision", "allow_once"}}));
}

// The real daemon, started by the client's own code. It stays up because the
// service stand-in's relay accepts it.
class StartedUserDaemonTest : public test::TempHomeTest {
 protected:
  // Declared before the environment overrides because relay_ reads service.base_url() while it is
  // being initialised, and members are initialised in declaration order.
  test::ServiceStandin service;
  test::ScopedEnv relay_{"ZEMBRIC_RELAY_URL", service.base_url()};
  test::ScopedEnv token_{"ZEMBRIC_ACCESS_TOKEN", "relay-test-token"};
  test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  test::ScopedEnv log_{"ZEMBRIC_LOG", "info"};

  // Starts from the default link, so the socket path is resolved by the client's own code; only
  // the program and the number of probes are replaced.
  UserDaemonLink link() const {
    auto link = default_user_daemon_link();
    link.program = ZEMBRIC_DAEMON_BINARY;
    // A loaded machine may need longer than 5 s to start a sanitised build.
    link.probes = 150;
    return link;
  }

  void TearDown() override {
    const auto path = core::resolve_ipc_pipe_path(core::DaemonMode::user);
    try {
      test::run_task([&]() -> async::Task<bool> {
        co_await ipc::call_daemon_ipc(path, core::DaemonMode::user, "shutdown", nullptr);
        co_return true;
      });
    } catch (const std::exception&) {
      // Not running.
    }
    for (const auto pid : wait_for_user_daemon_count(home(), 0)) ::kill(pid, SIGKILL);
  }
};

TEST_F(StartedUserDaemonTest, TheDaemonIsDetachedFromTheClientsSessionAndStreams) {
  test::run_task([&]() -> async::Task<bool> {
    co_await ensure_user_daemon_running(link(), 600);
    co_return true;
  });
  const auto daemons = wait_for_user_daemon_count(home(), 1);
  ASSERT_EQ(daemons.size(), 1u);
  const pid_t pid = daemons.front();
  // A session of its own: the client's terminal closing does not hang it up.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  // Resolves the link Linux keeps under /proc for each open descriptor, which names the file
  // behind the stream.
  const auto stream = [pid](int fd) {
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" +
                                         std::to_string(fd))
        .string();
  };
  EXPECT_EQ(stream(0), "/dev/null");
  EXPECT_EQ(stream(1), "/dev/null");
  // Standard error goes to a file that is already gone from disk: read back
  // only should the daemon end before answering.
  EXPECT_TRUE(stream(2).ends_with(" (deleted)")) << stream(2);
  // Arguments in /proc cmdline are separated by NUL bytes, so the expected text is built with an
  // explicit '\0' between "--idle" and "600"; a space would never match.
  const auto cmdline = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--idle") + '\0' + "600"), std::string::npos);
}

TEST_F(StartedUserDaemonTest, TwoClientsStartingAtOnceEndWithOneDaemon) {
  // Each call builds its own link and runs its own task, so the two threads share no client state
  // and meet only at the socket and the daemon.
  const auto start = [this] {
    test::run_task([&]() -> async::Task<bool> {
      co_await ensure_user_daemon_running(link(), std::nullopt);
      co_return true;
    });
  };
  // An exception leaving a std::thread's function would terminate the whole test program. Each
  // thread stores its own instead, and the pointers are read only after both joins.
  std::exception_ptr first_failure;
  std::exception_ptr second_failure;
  std::thread first([&] {
    try {
      start();
    } catch (...) {
      first_failure = std::current_exception();
    }
  });
  std::thread second([&] {
    try {
      start();
    } catch (...) {
      second_failure = std::current_exception();
    }
  });
  first.join();
  second.join();
  EXPECT_EQ(first_failure, nullptr);
  EXPECT_EQ(second_failure, nullptr);
  // The daemon that lost the single-instance lock ends by itself.
  EXPECT_EQ(wait_for_user_daemon_count(home(), 1).size(), 1u);
  // Kept in a named variable because the lambda below is not a coroutine: a temporary made inside
  // it would be destroyed when it returned, before the task had run.
  const auto link_now = link();
  EXPECT_TRUE(test::run_task([&] { return user_daemon_reachable(link_now); }));
}

}  // namespace
}  // namespace zembric::client
