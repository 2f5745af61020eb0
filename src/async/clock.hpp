#pragma once
// The time a task waits on, injectable: loops that keep to a period (the
// relay keepalive, heartbeats) take a Clock, so tests drive their time by
// hand instead of depending on how fast a busy machine runs them.

#include <chrono>
#include <memory>

#include "async/runtime.hpp"

namespace zembric::async {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Returns once now() has reached `deadline`; throws operation_aborted when
  // cancelled.
  virtual Task<void> sleep_until(time_point deadline) const = 0;
};

// The machine's steady clock and Asio timers.
std::shared_ptr<const Clock> steady_clock();

}  // namespace zembric::async
