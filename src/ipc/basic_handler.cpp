#include "ipc/basic_handler.hpp"

namespace zembric::ipc {

std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point since,
                                  std::chrono::steady_clock::time_point now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

DaemonSettings fixed_daemon_settings() {
  DaemonSettings settings;
  settings.max_concurrent = 2;
  return settings;
}

async::Task<DaemonStatus> BasicIpcHandler::status() const {
  DaemonStatus status;
  status.state = DaemonRunState::running;
  status.version = version_;
  status.uptime_secs = whole_seconds_since(started_at_, std::chrono::steady_clock::now());
  co_return status;
}

async::Task<void> BasicIpcHandler::pause() const {
  co_return;
}

async::Task<void> BasicIpcHandler::resume() const {
  co_return;
}

async::Task<std::vector<RecentTask>> BasicIpcHandler::recent_tasks() const {
  co_return std::vector<RecentTask>{};
}

async::Task<DaemonSettings> BasicIpcHandler::settings_get() const {
  co_return fixed_daemon_settings();
}

async::Task<void> BasicIpcHandler::settings_set(DaemonSettings) const {
  co_return;
}

}  // namespace zembric::ipc
