#pragma once
// How console clients reach the user daemon: its socket, a reachability
// probe, and starting it in the background when nothing answers there.
//
// The started daemon is detached from the client: a session of its own (no
// controlling terminal, so closing the client's terminal does not hang it
// up), standard input and output on /dev/null (it logs to its own file with
// --background) and standard error on a file without a name, read back only
// when the daemon ends before its socket answers. Two clients that start one at the same moment
// both spawn; the single-instance lock of the IPC server lets one daemon serve and the other end,
// and both clients keep probing until the survivor answers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "ipc/call.hpp"

namespace zembric::client {

struct UserDaemonLink {
  // The user daemon's socket; resolved on each use.
  std::function<std::string()> socket_path;
  // Started with "--mode user --background [--idle N]" when the socket does
  // not answer; this executable when empty.
  std::filesystem::path program;
  std::chrono::milliseconds probe_interval{200};
  int probes = 25;
};

// The link of a real user daemon of this user.
UserDaemonLink default_user_daemon_link();

// Whether the user daemon's socket accepts a connection right now. Never
// fails.
async::Task<bool> user_daemon_reachable(const UserDaemonLink& link);

// The arguments a started user daemon gets.
std::vector<std::string> user_daemon_arguments(std::optional<std::uint64_t> idle_secs);

// Makes sure a user daemon answers, starting one when it does not and
// probing (probes × interval) until it answers. Logs "user daemon ready after
// auto-spawn" with the number of probes. When the daemon it started ends and
// no other one answers within a second, fails with the daemon's exit status
// and what it wrote to standard error (its error report), not the time-out.
async::Task<void> ensure_user_daemon_running(const UserDaemonLink& link,
                                             std::optional<std::uint64_t> idle_secs);

// The socket of the link, resolved now.
std::string user_daemon_socket(const UserDaemonLink& link);

// One call of `Method` to the user daemon with the parameters as written;
// the daemon's error answer or result as it came.
template <class Method>
async::Task<ipc::RawAnswer> call_user_daemon(const UserDaemonLink& link, nlohmann::json params) {
  co_return co_await ipc::call_raw<Method>(user_daemon_socket(link), ipc::ServingMode::user,
                                           std::move(params));
}

// Answers a pending permission prompt. Only a failed exchange is an error:
// the daemon's own answer (a refusal for a prompt that has expired included)
// is not looked at.
async::Task<void> send_permission_decision(const UserDaemonLink& link, std::string call_id,
                                           std::string decision);

}  // namespace zembric::client
