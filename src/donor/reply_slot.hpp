#pragma once
// The reply slot of one forwarded call: a one-shot hand-over of one value from
// whoever answers (the reply handler of the relay side) to the one task that
// waits for it. The sending half delivers at most once; dropping it unsent
// closes the slot, which wakes the waiter at once. The waiter waits until a
// deadline on an injectable clock.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/clock.hpp"
#include "async/event.hpp"
#include "async/runtime.hpp"

namespace zembric::donor {

namespace detail {

template <class T>
struct ReplySlotState {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;
  async::Event changed;
};

}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlotState<T>> state)
      : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // False when nobody waits any more (the value is dropped). Never waits.
  bool send(T value) {
    auto state = std::exchange(state_, nullptr);
    if (!state) return false;
    {
      std::scoped_lock lock(state->mutex);
      if (state->closed) return false;
      state->value = std::move(value);
      state->closed = true;
    }
    state->changed.set();
    return state.use_count() > 1;
  }

 private:
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    {
      std::scoped_lock lock(state->mutex);
      state->closed = true;
    }
    state->changed.set();
  }

  std::shared_ptr<detail::ReplySlotState<T>> state_;
};

enum class ReplyEnd { delivered, closed, timed_out };

template <class T>
struct ReplyOutcome {
  ReplyEnd end = ReplyEnd::closed;
  std::optional<T> value;  // set when delivered
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlotState<T>> state)
      : state_(std::move(state)) {}

  // The value, the slot's closing, or the deadline on `clock`, whichever
  // comes first. A deadline that has already passed ends the wait at once.
  async::Task<ReplyOutcome<T>> wait_until(const async::Clock& clock,
                                          async::Clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    while (true) {
      state_->changed.reset();
      if (auto done = settled()) co_return std::move(*done);
      if (clock.now() >= deadline) co_return ReplyOutcome<T>{ReplyEnd::timed_out, std::nullopt};
      auto woke = co_await (state_->changed.wait() || clock.sleep_until(deadline));
      if (woke.index() == 1) {
        if (auto done = settled()) co_return std::move(*done);
        co_return ReplyOutcome<T>{ReplyEnd::timed_out, std::nullopt};
      }
    }
  }

 private:
  std::optional<ReplyOutcome<T>> settled() {
    std::scoped_lock lock(state_->mutex);
    if (state_->value) return ReplyOutcome<T>{ReplyEnd::delivered, std::move(state_->value)};
    if (state_->closed) return ReplyOutcome<T>{ReplyEnd::closed, std::nullopt};
    return std::nullopt;
  }

  std::shared_ptr<detail::ReplySlotState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_slot() {
  auto state = std::make_shared<detail::ReplySlotState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace zembric::donor
