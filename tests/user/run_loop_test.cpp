// The user daemon's select of IPC server, relay loop, shutdown signal and
// idle watcher, with the token store, the relay and time played by the test.

#include "user/run_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/auth_error.hpp"
#include "core/daemon_mode.hpp"
#include "ipc/client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "user/refusing_frame_handlers.hpp"
#include "user/user_ipc_handler.hpp"
#include "util/error.hpp"

namespace zembric::user {
namespace {

namespace asio = async::asio;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  std::mutex mutex;
  Clock::time_point at = Clock::time_point{} + 1h;
  Clock::time_point now() {
    std::scoped_lock lock(mutex);
    return at;
  }
  void advance(Clock::duration by) {
    std::scoped_lock lock(mutex);
    at += by;
  }
};

class UserRunLoopTest : public test::TempHomeTest {
 protected:
  // Everything outside is scripted: each seam records what it was asked.
  UserDaemonTasks make_tasks(asio::any_io_executor executor) {
    state_ = std::make_shared<UserDaemonState>("http://127.0.0.1:9", executor,
                                               [this] { return clock_.now(); });
    UserDaemonTasks tasks;
    tasks.pipe_path = core::resolve_ipc_pipe_path(core::DaemonMode::user);
    tasks.handler = std::make_shared<const UserIpcHandler>("0.4.15", Clock::now(), state_);
    tasks.relay_url = "http://127.0.0.1:9/ws/user";
    tasks.state = state_;
    tasks.frame_handlers = std::make_shared<RefusingFrameHandlers>();
    tasks.seams.access_token =
        [this](std::string, std::optional<std::string> fallback) -> async::Task<std::string> {
      const auto call = [&] {
        std::scoped_lock lock(mutex_);
        return token_calls_++;
      }();
      if (token_step_) co_return co_await token_step_(call);
      co_return fallback.value_or("stored-token");
    };
    tasks.seams.force_refresh = [this](std::string) -> async::Task<std::string> {
      {
        std::scoped_lock lock(mutex_);
        ++refreshes_;
      }
      if (refresh_step_) co_return co_await refresh_step_();
      throw account::AuthError::not_logged_in();
    };
    tasks.seams.relay_session = [this](UserRelaySession session) -> async::Task<void> {
      {
        std::scoped_lock lock(mutex_);
        session_tokens_.push_back(session.access_token);
      }
      if (session_step_) co_await session_step_(session);
      throw util::Error("relay disconnected");
    };
    tasks.seams.sleep = [this](std::chrono::milliseconds delay) -> async::Task<void> {
      {
        std::scoped_lock lock(mutex_);
        sleeps_.push_back(delay);
      }
      if (sleep_step_) sleep_step_(delay);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    return tasks;
  }

  UserDaemonOutcome run(std::function<void(UserDaemonTasks&)> adjust = {}) {
    UserDaemonOutcome outcome{};
    runtime_.block_on([&]() -> async::Task<void> {
      auto tasks = make_tasks(co_await asio::this_coro::executor);
      if (adjust) adjust(tasks);
      outcome = co_await run_user_daemon_tasks(std::move(tasks));
    });
    return outcome;
  }

  std::vector<std::chrono::milliseconds> relay_sleeps() {
    std::scoped_lock lock(mutex_);
    return sleeps_;
  }

  // First, so that it goes last: the state's signal lives on it.
  async::Runtime runtime_;
  test::LogCapture logs_;
  ManualClock clock_;
  std::shared_ptr<UserDaemonState> state_;
  std::mutex mutex_;
  int token_calls_ = 0;
  int refreshes_ = 0;
  std::vector<std::string> session_tokens_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<async::Task<std::string>(int)> token_step_;
  std::function<async::Task<std::string>()> refresh_step_;
  std::function<async::Task<void>(UserRelaySession&)> session_step_;
  std::function<void(std::chrono::milliseconds)> sleep_step_;
};

std::string chain_text(const std::exception_ptr& error) {
  return util::error_chain_text(error);
}

// Parks the relay side: the connection stays up until cancelled.
async::Task<void> stay_connected(UserRelaySession&) {
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// A local client of the daemon, on a runtime of its own; it tries again while
// the daemon's socket is not listening yet (bounded).
nlohmann::json call_user_daemon(const std::string& method) {
  async::Runtime client;
  nlohmann::json answer;
  const auto path = core::resolve_ipc_pipe_path(core::DaemonMode::user);
  const auto deadline = Clock::now() + 20s;
  client.block_on([&]() -> async::Task<void> {
    for (;;) {
      try {
        answer = co_await ipc::call_daemon_ipc(path, ipc::ServingMode::user, method, nullptr);
        co_return;
      } catch (const std::exception&) {
        if (Clock::now() > deadline) throw;
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  });
  return answer;
}

TEST_F(UserRunLoopTest, IpcShutdownEndsTheDaemonAndASecondShutdownIsRefused) {
  session_step_ = stay_connected;
  UserDaemonOutcome outcome{};
  std::thread daemon([&] { outcome = run(); });
  const auto idle = call_user_daemon("idle_state");
  const auto first = call_user_daemon("shutdown");
  daemon.join();
  EXPECT_EQ(idle.value("result", nlohmann::json()).value("active_delegations", -1), 0)
      << idle.dump();
  EXPECT_EQ(first.value("result", nlohmann::json(1)), nullptr) << first.dump();
  EXPECT_EQ(outcome.end, UserDaemonEnd::shutdown);
  EXPECT_EQ(state_->access_token(), "stored-token");
}

TEST_F(UserRunLoopTest, IdleTimeoutEndsOnlyWhenNothingIsActiveAndEnoughTimePassed) {
  // Every tick moves the clock 10 s; the first four ticks see a delegation.
  int ticks = 0;
  sleep_step_ = [&](std::chrono::milliseconds delay) {
    if (delay != 10s) return;
    clock_.advance(10s);
    if (++ticks == 5) state_->delegation_ended();
  };
  session_step_ = stay_connected;
  const auto outcome = run([](UserDaemonTasks& tasks) {
    tasks.idle_timeout_secs = 30;
    tasks.state->delegation_started();
  });
  EXPECT_EQ(outcome.end, UserDaemonEnd::idle);
  // 30 s had passed at the third tick, but a delegation was still active.
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(state_->active_delegations.load(), 0u);
}

TEST_F(UserRunLoopTest, IdleWatcherCountsExactlyTheTimeoutAsIdle) {
  auto state = std::make_shared<UserDaemonState>("http://x", runtime_.executor(),
                                                 [this] { return clock_.now(); });
  UserLoopSeams seams;
  int ticks = 0;
  seams.sleep = [&](std::chrono::milliseconds) -> async::Task<void> {
    ++ticks;
    clock_.advance(10s);
    co_return;
  };
  runtime_.block_on([&]() -> async::Task<void> { co_await watch_user_idle(*state, 30s, seams); });
  EXPECT_EQ(ticks, 3);
  state->delegation_ended();  // saturates at 0
  EXPECT_EQ(state->active_delegations.load(), 0u);
}

TEST_F(UserRunLoopTest, NoTokenAtAllEndsTheRelayLoop) {
  token_step_ = [](int) -> async::Task<std::string> {
    throw util::Error("no access token available — run `zembric-daemon login`");
    co_return "";
  };
  const auto outcome = run();
  EXPECT_EQ(outcome.end, UserDaemonEnd::relay_failed);
  EXPECT_EQ(chain_text(outcome.error), "no access token available — run `zembric-daemon login`");
  EXPECT_TRUE(logs_.contains("WARN", "no usable access token — exiting relay loop"));
}

TEST_F(UserRunLoopTest, RevokedRefreshFamilyEndsTheRelayLoop) {
  refresh_step_ = []() -> async::Task<std::string> {
    throw account::AuthError::invalid_grant();
    co_return "";
  };
  const auto outcome = run();
  EXPECT_EQ(outcome.end, UserDaemonEnd::relay_failed);
  EXPECT_EQ(chain_text(outcome.error), "refresh family revoked — run `zembric-daemon login`");
  EXPECT_TRUE(logs_.contains("WARN", "relay session failed"));
}

TEST_F(UserRunLoopTest, BackOffDoublesUpToAMinuteAndResetsOnlyAfterAFreshToken) {
  // Static token, nothing stored: silent refresh failures, growing delays.
  // Then one transient failure, one fresh token, and the loop is ended by a
  // refused refresh.
  refresh_step_ = [this]() -> async::Task<std::string> {
    const auto n = refreshes_;
    if (n <= 7) throw account::AuthError::not_logged_in();
    if (n == 8) {
      throw account::AuthError::transient(std::make_exception_ptr(util::Error("service down")));
    }
    if (n == 9) co_return "fresh";
    throw account::AuthError::invalid_grant();
  };
  const auto outcome = run([](UserDaemonTasks& tasks) { tasks.static_token = "static"; });
  EXPECT_EQ(outcome.end, UserDaemonEnd::relay_failed);
  EXPECT_EQ(relay_sleeps(),
            (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 2s}));
  EXPECT_EQ(session_tokens_.size(), 10u);
  EXPECT_EQ(session_tokens_.front(), "static");
  EXPECT_TRUE(logs_.contains("WARN", "transient refresh failure; backing off"));
}

TEST_F(UserRunLoopTest, TransientTokenFailureBacksOffInsteadOfEndingTheDaemon) {
  token_step_ = [](int call) -> async::Task<std::string> {
    if (call < 2) {
      throw account::AuthError::transient(std::make_exception_ptr(util::Error("timed out")));
    }
    if (call == 2) co_return "stored-token";
    throw util::Error("no access token available — run `zembric-daemon login`");
  };
  const auto outcome = run();
  EXPECT_EQ(outcome.end, UserDaemonEnd::relay_failed);
  EXPECT_EQ(session_tokens_, std::vector<std::string>{"stored-token"});
  EXPECT_EQ(relay_sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
}

TEST_F(UserRunLoopTest, RelayWithoutTheUserTunnelParksTheLoopAndTheDaemonStaysUp) {
  session_step_ = [](UserRelaySession& session) -> async::Task<void> {
    // The daemon is ended by its user once the loop has parked.
    asio::post(co_await asio::this_coro::executor,
               [state = session.state] { state->shutdown.fire(); });
    try {
      throw util::Error("HTTP error: 404 Not Found");
    } catch (...) {
      util::rethrow_with_context("connecting to relay");
    }
    co_return;
  };
  const auto outcome = run();
  EXPECT_EQ(outcome.end, UserDaemonEnd::shutdown);
  EXPECT_EQ(session_tokens_.size(), 1u);
  EXPECT_EQ(refreshes_, 0);
  EXPECT_FALSE(logs_.contains("WARN", "relay session failed"));
}

TEST(UserRelayErrors, A404IsRecognisedOnlyWithAnHttpWord) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    bool is_404;
  };
  const std::vector<Case> cases{
      {{"connecting to relay", "WebSocket connect to ws://h/ws/user", "HTTP error: 404 Not Found"},
       true},
      {{"Http status 404"}, true},
      {{"relay answered 404", "Not Found"}, true},
      {{"relay answered 404"}, false},
      {{"HTTP error: 403 Forbidden", "Not Found"}, false},
      {{"relay disconnected"}, false},
  };
  for (const auto& c : cases) {
    std::exception_ptr error;
    for (auto it = c.chain.rbegin(); it != c.chain.rend(); ++it) {
      error = std::make_exception_ptr(util::Error(*it, error));
    }
    EXPECT_EQ(is_http_404_error(error), c.is_404) << c.chain.front();
  }
}

TEST(UserRelayPhases, ServerStatesMapToLocalPhasesExactly) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases{
      {"QUEUED", "matching"},    {"PENDING_MATCH", "matching"},
      {"MATCHED", "connecting"}, {"TUNNEL_OPEN", "connecting"},
      {"RUNNING", "running"},    {"COMPLETED", "done"},
      {"EXPIRED", "failed"},     {"CANCELLED", "failed"},
      {"running", std::nullopt}, {"ASSIGNED", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [state, phase] : cases) {
    EXPECT_EQ(delegation_phase_from_state(state), phase) << state;
  }
  EXPECT_EQ(user_relay_url("https://svc.example//"), "https://svc.example/ws/user");
}

}  // namespace
}  // namespace zembric::user
