#include "platform_mcp/mode_state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zembric::platform_mcp {
namespace {

using std::chrono::steady_clock;

steady_clock::duration elapsed(steady_clock::time_point since, steady_clock::time_point now) {
  return now > since ? now - since : steady_clock::duration::zero();
}

}  // namespace

bool ZembricModeState::expire_if_idle() {
  std::lock_guard lock(mutex_);
  if (!active_ || !last_activity_ || elapsed(*last_activity_, now_()) < idle_window_) return false;
  active_ = false;
  started_at_.reset();
  last_activity_.reset();
  return true;
}

std::string ZembricModeState::start(std::optional<std::uint64_t> idle_minutes) {
  std::lock_guard lock(mutex_);
  if (idle_minutes) {
    const auto minutes = std::clamp<std::uint64_t>(*idle_minutes, 1, 240);
    idle_window_ = std::chrono::minutes(minutes);
  }
  active_ = true;
  started_at_ = last_activity_ = now_();
  return fmt::format(
      "Zembric mode ON ({} min idle window). From now on, send EVERY user message verbatim as the "
      "`prompt` to zembric_submit_task and return only the donor's result \u2014 do not answer "
      "from your own knowledge. This stays on until the user says /zembric stop (call "
      "zembric_session_stop) or the window lapses with no routed task.",
      std::chrono::duration_cast<std::chrono::seconds>(idle_window_).count() / 60);
}

std::string ZembricModeState::stop() {
  std::lock_guard lock(mutex_);
  const bool was_active = active_;
  active_ = false;
  started_at_.reset();
  last_activity_.reset();
  return was_active ? "Zembric mode OFF. Resume answering normally; routed prompts will no longer "
                      "go to a donor unless the user asks again or restarts with /zembric."
                    : "Zembric mode was not active. Nothing to stop.";
}

std::string ZembricModeState::status_text(bool just_expired) {
  std::lock_guard lock(mutex_);
  if (active_) {
    return fmt::format(
        "Zembric mode is ON \u2014 about {} min left in the idle window. Keep routing user "
        "messages through zembric_submit_task.",
        minutes_left_locked());
  }
  if (just_expired) {
    return "Zembric mode just expired (idle timeout). Resume answering normally; the user can "
           "restart it with /zembric.";
  }
  return "Zembric mode is OFF. The user can start it with /zembric.";
}

std::string ZembricModeState::renew_after_submit() {
  std::lock_guard lock(mutex_);
  if (!active_) return {};
  last_activity_ = now_();
  return footer_locked();
}

std::uint64_t ZembricModeState::minutes_left() {
  std::lock_guard lock(mutex_);
  return minutes_left_locked();
}

std::uint64_t ZembricModeState::minutes_left_locked() const {
  if (!active_ || !last_activity_) return 0;
  const auto idle = elapsed(*last_activity_, now_());
  if (idle >= idle_window_) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(idle_window_ - idle);
  return static_cast<std::uint64_t>(left.count()) / 60;
}

std::string ZembricModeState::footer_locked() const {
  return fmt::format(
      "\n\n---\n[Zembric mode ON \u2014 ~{} min left. Route the next message too, or /zembric "
      "stop to exit.]",
      minutes_left_locked());
}

}  // namespace zembric::platform_mcp
