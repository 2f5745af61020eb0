#pragma once
// The handler of the helper-internal mode: reports a running daemon with no
// work, accepts pause, resume and settings changes without effect, and keeps
// the refusing defaults for everything bound to another mode. Nothing in it
// changes after creation, so it needs no lock.

#include <chrono>
#include <string>

#include "ipc/handler.hpp"

namespace zembric::ipc {

class BasicIpcHandler : public IpcHandler {
 public:
  BasicIpcHandler(std::string version, std::chrono::steady_clock::time_point started_at)
      : version_(std::move(version)), started_at_(started_at) {}

  async::Task<DaemonStatus> status() const override;
  async::Task<void> pause() const override;
  async::Task<void> resume() const override;
  async::Task<std::vector<RecentTask>> recent_tasks() const override;
  async::Task<DaemonSettings> settings_get() const override;
  async::Task<void> settings_set(DaemonSettings settings) const override;

 private:
  std::string version_;
  std::chrono::steady_clock::time_point started_at_;
};

// Whole seconds from `since` to `now`, truncated; 0 when `now` is earlier.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point since,
                                  std::chrono::steady_clock::time_point now);

// The fixed settings that a daemon without settings of its own answers:
// two tasks at a time, nothing excluded, no quiet hours, no budget.
DaemonSettings fixed_daemon_settings();

}  // namespace zembric::ipc
