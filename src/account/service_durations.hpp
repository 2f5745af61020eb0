#pragma once
// Durations the service hands out (token lifetimes, poll intervals, the next
// heartbeat) become time points in this process. A negative value, or one so
// large that adding it to a clock reading would overflow, must not: every such
// value is clamped before use.

#include <chrono>
#include <cstdint>

namespace zembric::account {

// The longest duration taken from the service: one day.
inline constexpr std::chrono::seconds kMaxServiceDuration = std::chrono::hours(24);

// `seconds` clamped to 0 … kMaxServiceDuration.
constexpr std::chrono::seconds clamp_service_seconds(std::int64_t seconds) {
  if (seconds <= 0) return std::chrono::seconds(0);
  if (seconds >= kMaxServiceDuration.count()) return kMaxServiceDuration;
  return std::chrono::seconds(seconds);
}
constexpr std::chrono::seconds clamp_service_seconds(std::uint64_t seconds) {
  if (seconds >= static_cast<std::uint64_t>(kMaxServiceDuration.count())) {
    return kMaxServiceDuration;
  }
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace zembric::account
