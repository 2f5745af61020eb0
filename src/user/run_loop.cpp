/*
 * Runs the daemon's local IPC server, relay loop, shutdown wait and idle watch side by side, and
 * reports the first one to end. The relay loop gets a token, runs one session with it, forces a
 * token refresh when the session ends, then sleeps and starts over with a growing delay. Frame
 * handling runs in a task group wrapped around all four, so it outlasts single connections but not
 * the daemon's run. Tokens, sessions and sleeping are reached through replaceable seams.
 */
#include "user/run_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/access_token.hpp"
#include "account/auth_error.hpp"
#include "async/event.hpp"
#include "async/task_group.hpp"
#include "ipc/server.hpp"
#include "log/log.hpp"
#include "platform/local_socket.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::user {
namespace {

namespace asio = async::asio;
using namespace std::chrono_literals;

// Doubling from here gives waits of 2, 4, 8, 16 and 32 seconds, then 60, because 64 is cut to the
// longest.
constexpr std::chrono::milliseconds kFirstBackoff = 2s;
constexpr std::chrono::milliseconds kLongestBackoff = 60s;

async::Task<void> timer_sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Never completes: the parked relay loop leaves the daemon to its other
// branches.
async::Task<void> park() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  // Only cancellation ends this wait, and it does so as an exception, so code after an awaited
  // park() does not run.
  co_await timer.async_wait(asio::use_awaitable);
}

// What the forced refresh after a connection tells the loop.
enum class RefreshOutcome { fresh, keep_backing_off };

// Sorts a refresh failure three ways: a revoked grant throws and so ends the relay loop, a missing
// login keeps the backoff without a log line, and anything else is logged and keeps the backoff.
async::Task<RefreshOutcome> refresh_after_connection(const UserDaemonTasks& tasks) {
  std::exception_ptr failure;
  try {
    auto fresh = co_await tasks.seams.force_refresh(tasks.state->api_base_url);
    util::wipe(fresh);  // the next iteration reads the stored one
    co_return RefreshOutcome::fresh;
  } catch (...) {
    failure = std::current_exception();
  }
  const auto* auth = account::find_auth_error(failure);
  if (auth && auth->kind() == account::AuthErrorKind::InvalidGrant) {
    throw util::Error("refresh family revoked — run `zembric-daemon login`");
  }
  if (auth && auth->kind() == account::AuthErrorKind::NotLoggedIn) {
    co_return RefreshOutcome::keep_backing_off;
  }
  ZLOG_WARN(
      kUserLogTarget, "transient refresh failure; backing off",
      {"error", util::outermost_message(auth && auth->carried() ? auth->carried() : failure)});
  co_return RefreshOutcome::keep_backing_off;
}

// The token for the next connection. A transient failure (the service briefly
// unreachable while the stored token is refreshed) backs off and tries again
// rather than ending the daemon; every other failure ends the loop.
async::Task<std::optional<std::string>> token_for_connection(const UserDaemonTasks& tasks) {
  // An empty result means "wait and try again", an exception ends the loop. Not being logged in is
  // therefore final here, while the refresh after a connection lets it pass.
  try {
    co_return co_await tasks.seams.access_token(tasks.state->api_base_url, tasks.static_token);
  } catch (...) {
    const auto failure = std::current_exception();
    const auto* auth = account::find_auth_error(failure);
    if (auth && auth->kind() == account::AuthErrorKind::Transient) {
      ZLOG_WARN(kUserLogTarget, "transient failure obtaining access token; backing off",
                {"error", util::outermost_message(failure)});
      co_return std::nullopt;
    }
    ZLOG_WARN(kUserLogTarget, "no usable access token — exiting relay loop",
              {"error", util::outermost_message(failure)});
    throw;
  }
}

// Nothing is handed to the frame tasks' group once the loop has left it.
struct BackgroundScope {
  // The destructor swaps in an empty spawner. It refers to the state without owning it, so the
  // state has to outlive the scope.
  UserDaemonState& state;
  ~BackgroundScope() { state.set_background_tasks({}); }
};

async::Task<void> shutdown_branch(std::shared_ptr<UserDaemonState> state) {
  co_await state->shutdown.wait();
}

async::Task<void> ipc_branch(std::string path, std::shared_ptr<const ipc::IpcHandler> handler,
                             std::shared_ptr<async::Event> listening) {
  platform::create_local_endpoint_folder();
  ipc::ServerOptions options;
  // Sets the event that once_listening waits for; if the server never starts listening, that work
  // never starts either.
  options.on_listening = [listening] { listening->set(); };
  co_await ipc::serve_ipc(std::move(path), std::move(handler), std::move(options));
}

// The function is taken by value so that its captures stay alive in this frame while the coroutine
// it returns is running.
async::Task<void> once_listening(std::shared_ptr<async::Event> listening,
                                 std::function<async::Task<void>()> work) {
  co_await listening->wait();
  co_await work();
}

}  // namespace

UserLoopSeams default_user_loop_seams() {
  UserLoopSeams seams;
  seams.access_token = [](std::string base, std::optional<std::string> static_token) {
    return account::access_token_or_static(std::move(base), std::move(static_token));
  };
  seams.force_refresh = [](std::string base) {
    return account::force_refresh_access_token(std::move(base));
  };
  seams.sleep = timer_sleep;
  return seams;
}

// Has no normal way out: it ends by an exception, be it cancellation, a final token failure or a
// revoked grant. Both arguments are references and must outlive the coroutine.
async::Task<void> run_user_relay_loop(const UserDaemonTasks& tasks, async::TaskGroup& frame_tasks) {
  auto backoff = kFirstBackoff;
  for (;;) {
    auto token = co_await token_for_connection(tasks);
    // Without a token the round goes straight to the sleep, and the delay still doubles.
    if (token) {
      tasks.state->set_access_token(*token);
      std::exception_ptr ended;
      try {
        co_await tasks.seams.relay_session(UserRelaySession{.relay_url = tasks.relay_url,
                                                            .access_token = *token,
                                                            .state = tasks.state,
                                                            .handlers = tasks.frame_handlers,
                                                            .tasks = frame_tasks.spawner()});
        // A session that returns normally is treated like one that failed, so both go through the
        // same refresh and wait.
        ended = std::make_exception_ptr(util::Error("relay disconnected"));
      } catch (const boost::system::system_error& e) {
        // Cancellation has to leave the loop. Kept as an ordinary failure, it would be logged as a
        // lost session and followed by another attempt.
        if (e.code() == asio::error::operation_aborted) throw;
        ended = std::current_exception();
      } catch (...) {
        ended = std::current_exception();
      }
      if (is_http_404_error(ended)) {
        ZLOG_WARN(kUserLogTarget,
                  "relay rejected handshake with 404 — user-mode tunnel is not deployed on this "
                  "relay. Submit tasks via REST (POST /tasks) and read results from "
                  "/app/tasks/{id} in the meantime. Daemon will stay alive for IPC.",
                  {"endpoint", tasks.relay_url});
        // Wiped before parking, since this frame would otherwise hold the token for as long as the
        // daemon stays up.
        util::wipe(*token);
        co_await park();
      }
      ZLOG_WARN(kUserLogTarget, "relay session failed", {"error", util::outermost_message(ended)});
      if (co_await refresh_after_connection(tasks) == RefreshOutcome::fresh) {
        // The sleep below still happens after a reset, so sessions that keep dropping while
        // refreshes succeed are retried every 2 seconds.
        backoff = kFirstBackoff;
      }
      util::wipe(*token);
    }
    co_await tasks.seams.sleep(backoff);
    backoff = std::min(backoff * 2, kLongestBackoff);
  }
}

// The check runs once per tick, so the end can come up to about a tick late: with a 10 second tick
// and a 25 second timeout, an idle daemon is seen as timed out at the third check, after 30
// seconds.
async::Task<void> watch_user_idle(const UserDaemonState& state, std::chrono::seconds timeout,
                                  const UserLoopSeams& seams) {
  for (;;) {
    co_await seams.sleep(seams.idle_tick);
    // Open delegations only postpone the end; they do not move the last activity. Once the count
    // is back to 0 the idle time still runs from the last recorded activity, which is why
    // take_task_result touches it.
    if (state.active_delegations.load() != 0) continue;
    const auto since = state.last_activity();
    const auto now = state.now();
    // A last activity later than now counts as no idle time instead of a negative one.
    const auto elapsed = now > since ? now - since : Clock::duration::zero();
    if (elapsed >= timeout) co_return;
  }
}

async::Task<UserDaemonOutcome> run_user_daemon_tasks(UserDaemonTasks tasks) {
  using namespace asio::experimental::awaitable_operators;
  const auto idle = std::chrono::seconds(tasks.idle_timeout_secs);
  auto idle_branch = [&]() -> async::Task<void> {
    // A timeout of 0 switches the idle end off: park() never returns, so the watch below is not
    // started.
    if (idle.count() == 0) co_await park();
    co_await watch_user_idle(*tasks.state, idle, tasks.seams);
  };
  // Each branch reports its own end; the operator cancels the others.
  const auto listening = std::make_shared<async::Event>();
  // Failures become outcomes because the || operator waits for the first branch that succeeds: one
  // that threw would not end the others. A server that stops without an error counts as failed
  // too. Cancellation is rethrown, as it only means another branch was first.
  auto ipc = [&]() -> async::Task<UserDaemonOutcome> {
    try {
      co_await ipc_branch(tasks.pipe_path, tasks.handler, listening);
      co_return UserDaemonOutcome{UserDaemonEnd::ipc_failed,
                                  std::make_exception_ptr(util::Error("IPC server stopped"))};
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      co_return UserDaemonOutcome{UserDaemonEnd::ipc_failed, std::current_exception()};
    } catch (...) {
      co_return UserDaemonOutcome{UserDaemonEnd::ipc_failed, std::current_exception()};
    }
  };
  auto relay = [&](async::TaskGroup& frame_tasks) -> async::Task<UserDaemonOutcome> {
    try {
      co_await run_user_relay_loop(tasks, frame_tasks);
      co_return UserDaemonOutcome{UserDaemonEnd::relay_failed, nullptr};
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      co_return UserDaemonOutcome{UserDaemonEnd::relay_failed, std::current_exception()};
    } catch (...) {
      co_return UserDaemonOutcome{UserDaemonEnd::relay_failed, std::current_exception()};
    }
  };
  auto shutdown = [&]() -> async::Task<UserDaemonOutcome> {
    co_await shutdown_branch(tasks.state);
    co_return UserDaemonOutcome{UserDaemonEnd::shutdown, nullptr};
  };
  auto idle_out = [&]() -> async::Task<UserDaemonOutcome> {
    co_await idle_branch();
    co_return UserDaemonOutcome{UserDaemonEnd::idle, nullptr};
  };
  // The frame tasks, and the work they leave behind, end with the loop:
  // cancelled and joined before it returns, however it ends.
  co_return co_await async::with_task_group(
      co_await asio::this_coro::executor,
      [&](async::TaskGroup& frame_tasks) -> async::Task<UserDaemonOutcome> {
        // The spawner is set before anything runs, so background work started by a frame or an IPC
        // request has a group to go to.
        tasks.state->set_background_tasks(frame_tasks.spawner());
        const BackgroundScope scope{*tasks.state};
        // Runs in the group and not among the four branches, so its completion does not end the
        // daemon.
        if (tasks.once_serving) frame_tasks.spawn(once_listening(listening, tasks.once_serving));
        auto first = co_await (ipc() || relay(frame_tasks) || shutdown() || idle_out());
        // All four alternatives hold the same type, and the outcome itself says which branch
        // ended, so the variant's index can be dropped.
        co_return std::visit([](UserDaemonOutcome outcome) { return outcome; }, std::move(first));
      });
}

}  // namespace zembric::user
