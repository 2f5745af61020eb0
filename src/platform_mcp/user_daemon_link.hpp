#pragma once
// How the task tools reach the local user daemon: its IPC socket, and the
// program started in the background when nothing answers there.

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "async/runtime.hpp"

namespace zembric::platform_mcp {

struct UserDaemonLink {
  // The user daemon's socket; resolved on each use.
  std::function<std::string()> socket_path;
  // Started with "--mode user --background --idle {idle}" when the socket
  // does not answer; this executable when empty.
  std::filesystem::path program;
  std::chrono::milliseconds probe_interval{200};
  int probes = 25;
};

// The link of a real user daemon of this user.
UserDaemonLink default_user_daemon_link();

// Makes sure the user daemon answers on its socket, starting it when it does
// not and waiting for it (probes × interval).
async::Task<void> ensure_user_daemon_running(const UserDaemonLink& link,
                                             std::optional<std::uint64_t> idle_secs);

// One JSON-RPC call to the user daemon; the whole response object.
async::Task<nlohmann::json> call_user_daemon(const UserDaemonLink& link, std::string method,
                                             nlohmann::json params);

}  // namespace zembric::platform_mcp
