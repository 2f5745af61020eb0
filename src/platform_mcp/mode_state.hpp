#pragma once
// The "/zembric" routing mode: while it is on, the host routes every user
// message through zembric_submit_task. It ends on a stop or when no task was
// routed for a whole idle window. There is no timer: the first tool call after
// the window has lapsed finds it so and switches the mode off.
//
// Tool calls are served concurrently, so the state keeps its own lock; the
// clock is injectable so tests move time instead of waiting for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zembric::platform_mcp {

using ModeClock = std::function<std::chrono::steady_clock::time_point()>;

class ZembricModeState {
 public:
  static constexpr std::chrono::seconds kDefaultIdleWindow{1200};

  explicit ZembricModeState(ModeClock now = std::chrono::steady_clock::now)
      : now_(std::move(now)) {}

  // The expiry check every tool call runs first; true when it switched the
  // mode off just now.
  bool expire_if_idle();

  // zembric_session_start: `idle_minutes` is the argument when it is a
  // non-negative integer (0 gives 1, more than 240 gives 240).
  std::string start(std::optional<std::uint64_t> idle_minutes);
  std::string stop();
  std::string status_text(bool just_expired);

  // After a successful submission: renews the window while the mode is on and
  // returns the footer to append (empty when the mode is off).
  std::string renew_after_submit();

  std::uint64_t minutes_left();

 private:
  std::uint64_t minutes_left_locked() const;
  std::string footer_locked() const;

  ModeClock now_;
  std::mutex mutex_;
  std::chrono::steady_clock::duration idle_window_ = kDefaultIdleWindow;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  std::optional<std::chrono::steady_clock::time_point> last_activity_;
  bool active_ = false;
};

}  // namespace zembric::platform_mcp
