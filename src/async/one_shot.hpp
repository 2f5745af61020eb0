#pragma once
// A one-shot hand-over of one value from one task to another, across
// threads. The sender delivers at most once; a sender dropped unsent ends the
// receiver's wait empty, and a send after the receiver is gone reports that
// nobody took the value. The receiver's wait is cancellable, so it can lose a
// select against a timer.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/event.hpp"
#include "async/runtime.hpp"

namespace zembric::async {

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Event ready;
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // False when the receiver is gone or a value was sent already; the value is
  // then dropped.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::exchange(state_, nullptr);
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_gone) return false;
      state->value = std::move(value);
    }
    state->ready.set();
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.set();
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) = delete;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // The value, or nothing when the sender was dropped unsent. Throws
  // operation_aborted when cancelled; a value sent meanwhile stays for a
  // later receive().
  Task<std::optional<T>> receive() {
    // The state outlives this frame's suspension even if the receiver is
    // moved from while it waits.
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->value) co_return std::exchange(state->value, std::nullopt);
        if (state->sender_gone) co_return std::nullopt;
      }
      co_await state->ready.wait();
    }
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace zembric::async
