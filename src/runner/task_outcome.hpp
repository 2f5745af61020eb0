#pragma once
// What one task's model run yields, and the seams through which the runner
// reports it: the relay's outgoing frames and the donor's in-flight count.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "protocol/frame.hpp"

namespace zembric::runner {

struct TaskRunOutcome {
  std::string output{};
  std::vector<std::uint64_t> tool_durations_ms{};
  std::uint64_t duration_ms = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t thinking_tokens = 0;
  std::uint64_t active_ms = 0;
  std::int32_t exit_code = 0;
  // What the tool itself reported as its failure (standard error, or the
  // result record of a run that ended in error). A usage limit and its reset
  // time are read from this, never from the model's answer, which a
  // requester can steer.
  std::string error_report{};
};

// The outgoing frames of the task, to the relay.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Waits for room; fails with "relay send channel closed" when no
  // connection takes the frame.
  virtual async::Task<void> send(protocol::Frame frame) = 0;
  // A frame that must arrive (the result, the receipt): may also wait for a
  // connection that went down to come back. By default as send.
  virtual async::Task<void> deliver(protocol::Frame frame) { co_await send(std::move(frame)); }
};

// The task's slot in the donor's in-flight count, taken by admission and
// given back exactly once when the runner task goes, however it ends.
class InFlightGuard {
 public:
  InFlightGuard() = default;
  explicit InFlightGuard(std::shared_ptr<std::atomic<std::uint8_t>> counter)
      : counter_(std::move(counter)) {}
  InFlightGuard(InFlightGuard&& other) noexcept = default;
  InFlightGuard& operator=(InFlightGuard&& other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::move(other.counter_);
    }
    return *this;
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { release(); }

 private:
  void release() {
    if (counter_) counter_->fetch_sub(1);
    counter_.reset();
  }
  std::shared_ptr<std::atomic<std::uint8_t>> counter_;
};

}  // namespace zembric::runner
