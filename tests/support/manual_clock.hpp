#pragma once
// A clock whose time moves only when the test says so. Sleepers wake when
// advance() reaches their deadline; a test waits until the code under test
// sleeps before it moves time, so nothing depends on the machine's speed.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/clock.hpp"
#include "async/event.hpp"
#include "async/outcome.hpp"

namespace zembric::test {

class ManualClock final : public async::Clock {
 public:
  time_point now() const override {
    std::scoped_lock lock(mutex_);
    return now_;
  }

  async::Task<void> sleep_until(time_point deadline) const override {
    auto sleeper = std::make_shared<Sleeper>(deadline);
    {
      std::scoped_lock lock(mutex_);
      if (deadline <= now_) co_return;
      sleepers_.push_back(sleeper);
    }
    sleeping_.set();
    auto slept = co_await async::capture(sleeper->woken.wait());
    if (!slept) {
      std::scoped_lock lock(mutex_);
      std::erase(sleepers_, sleeper);
    }
    slept.rethrow_if_failed();
  }

  // Moves time forward by `step` and wakes every sleeper whose deadline has
  // come.
  void advance(duration step) {
    std::vector<std::shared_ptr<Sleeper>> due;
    {
      std::scoped_lock lock(mutex_);
      now_ += step;
      auto first_due = std::partition(sleepers_.begin(), sleepers_.end(),
                                      [&](const auto& s) { return s->deadline > now_; });
      due.assign(first_due, sleepers_.end());
      sleepers_.erase(first_due, sleepers_.end());
    }
    for (auto& sleeper : due) sleeper->woken.set();
  }

  // Returns once some task sleeps on this clock until later than `after`
  // (at once when one already does): the code under test has done what
  // was due up to then and waits for time to move.
  async::Task<void> wait_for_sleeper_past(time_point after) const {
    while (true) {
      {
        std::scoped_lock lock(mutex_);
        if (std::any_of(sleepers_.begin(), sleepers_.end(),
                        [&](const auto& s) { return s->deadline > after; })) {
          co_return;
        }
      }
      co_await sleeping_.wait();
      sleeping_.reset();
    }
  }

  // The earliest deadline a task sleeps until.
  std::optional<time_point> next_deadline() const {
    std::scoped_lock lock(mutex_);
    if (sleepers_.empty()) return std::nullopt;
    return (*std::min_element(
                sleepers_.begin(), sleepers_.end(),
                [](const auto& a, const auto& b) { return a->deadline < b->deadline; }))
        ->deadline;
  }

 private:
  struct Sleeper {
    explicit Sleeper(time_point d) : deadline(d) {}
    time_point deadline;
    async::Event woken;
  };

  mutable std::mutex mutex_;
  time_point now_{};
  mutable std::vector<std::shared_ptr<Sleeper>> sleepers_;
  mutable async::Event sleeping_;
};

}  // namespace zembric::test
