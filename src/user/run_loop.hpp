#pragma once
// What `zembric-daemon --mode user` does once started: the IPC server, the
// relay loop, the shutdown signal and the idle watcher side by side; the
// first branch to finish ends the daemon.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "ipc/handler.hpp"
#include "user/frame_handlers.hpp"
#include "user/relay_session.hpp"
#include "user/user_daemon_state.hpp"

namespace zembric::user {

// How the loop reaches the token store, the relay and time; tests swap these.
struct UserLoopSeams {
  // access_token_or_static(api base, static token).
  std::function<async::Task<std::string>(std::string, std::optional<std::string>)> access_token;
  // force_refresh_access_token(api base).
  std::function<async::Task<std::string>(std::string)> force_refresh;
  std::function<async::Task<void>(UserRelaySession)> relay_session = run_user_relay_session;
  std::function<async::Task<void>(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds idle_tick = std::chrono::seconds(10);
};

// The real token helpers and timer sleeps.
UserLoopSeams default_user_loop_seams();

struct UserDaemonTasks {
  std::string pipe_path;
  std::shared_ptr<const ipc::IpcHandler> handler;
  std::string relay_url;  // "…/ws/user"
  std::optional<std::string> static_token;
  std::shared_ptr<UserDaemonState> state;
  std::shared_ptr<UserFrameHandlers> frame_handlers;
  std::uint64_t idle_timeout_secs = 0;  // 0: never idle out
  // Work that may start only once this process serves the user pipe, and so
  // is the one user daemon; it belongs to the loop's frame tasks.
  std::function<async::Task<void>()> once_serving{};
  UserLoopSeams seams = default_user_loop_seams();
};

enum class UserDaemonEnd { ipc_failed, relay_failed, shutdown, idle };

struct UserDaemonOutcome {
  UserDaemonEnd end;
  std::exception_ptr error;  // for the two failures
};

// Returns as soon as one branch finishes; the others are cancelled, and so are
// the frame tasks still running, before it returns.
async::Task<UserDaemonOutcome> run_user_daemon_tasks(UserDaemonTasks tasks);

// The relay branch alone: ends only with an error.
async::Task<void> run_user_relay_loop(const UserDaemonTasks& tasks, async::TaskGroup& frame_tasks);

// The idle branch alone: completes once nothing is active and the last
// activity is at least `timeout` old, checked every tick.
async::Task<void> watch_user_idle(const UserDaemonState& state, std::chrono::seconds timeout,
                                  const UserLoopSeams& seams);

}  // namespace zembric::user
