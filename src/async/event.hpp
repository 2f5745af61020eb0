#pragma once
// A level-triggered event: set() wakes every waiter and stays set until
// reset(). Safe to set, reset and wait from any thread. A wait is cancellable
// (it completes with operation_aborted) and never completes inline: the
// waiter resumes through its own executor.
//
// It wakes tasks without cancelling timers and without waiting on a channel
// in a select (a cancelled receive in Asio 1.81 can leave a buffered channel
// without its buffer). To never miss a wake-up, a waiter resets the event
// before it looks at what it waits for, and waits only when there is nothing.

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/runtime.hpp"

namespace zembric::async {

namespace detail {

struct EventWaiter {
  virtual ~EventWaiter() = default;
  // Called at most once: posts the completion to the waiter's executor.
  virtual void complete(boost::system::error_code error) = 0;
  // Called instead of complete when the waiter's context shuts down: drops
  // the handler unrun, as the context does with its own pending operations
  // (a coroutine parked on an event would otherwise never be freed).
  virtual void abandon() = 0;
  std::atomic<bool> done{false};
};

// Tracks the waits pending in one execution context, so that its shutdown
// frees them.
class EventWaitService final : public asio::execution_context::service {
 public:
  using key_type = EventWaitService;
  static inline asio::execution_context::id id;

  explicit EventWaitService(asio::execution_context& context) : service(context) {}
  void add(const std::shared_ptr<EventWaiter>& waiter);
  void remove(const EventWaiter* waiter);

 private:
  void shutdown() override;

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<const EventWaiter*, std::weak_ptr<EventWaiter>> waiters_;
};

template <class Handler>
struct EventWaiterOf final : EventWaiter {
  EventWaiterOf(Handler h, const asio::any_io_executor& fallback)
      : handler(std::move(h)),
        work(asio::get_associated_executor(*handler, fallback)),
        service(asio::use_service<EventWaitService>(
            asio::query(work->get_executor(), asio::execution::context))) {}

  void complete(boost::system::error_code error) override {
    service.remove(this);
    auto executor = work->get_executor();
    asio::post(executor, [h = std::move(*handler), error]() mutable { std::move(h)(error); });
    handler.reset();
    work.reset();
  }

  void abandon() override {
    handler.reset();
    work.reset();
  }

  std::optional<Handler> handler;
  // Keeps the waiter's context running while nothing else is queued on it.
  std::optional<
      asio::executor_work_guard<asio::associated_executor_t<Handler, asio::any_io_executor>>>
      work;
  EventWaitService& service;
};

class EventState {
 public:
  void set();
  void reset();
  bool is_set() const;
  // Completes the waiter at once (posted) when the event is set.
  void add(const std::shared_ptr<EventWaiter>& waiter);
  void cancel(const std::shared_ptr<EventWaiter>& waiter);
  // Completes every waiter with operation_aborted.
  void abandon();

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::shared_ptr<EventWaiter>> waiters_;
};

}  // namespace detail

class Event {
 public:
  Event() : state_(std::make_shared<detail::EventState>()) {}
  // Waiters still waiting complete with operation_aborted.
  ~Event() { state_->abandon(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() { state_->set(); }
  void reset() { state_->reset(); }
  bool is_set() const { return state_->is_set(); }

  // Completes with an empty error_code once the event is set (at once, but
  // never inline, when it already is), or with operation_aborted when the
  // wait is cancelled or the event is destroyed. The completion runs on the
  // handler's associated executor, else on `executor`.
  template <class Token>
  auto async_wait(asio::any_io_executor executor, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<detail::EventState> state,
           asio::any_io_executor executor) {
          using Waiter = detail::EventWaiterOf<decltype(handler)>;
          auto waiter = std::make_shared<Waiter>(std::move(handler), executor);
          waiter->service.add(waiter);
          auto slot = asio::get_associated_cancellation_slot(*waiter->handler);
          if (slot.is_connected()) {
            slot.assign([state, weak = std::weak_ptr<detail::EventWaiter>(waiter)](
                            asio::cancellation_type) {
              if (auto w = weak.lock()) state->cancel(w);
            });
          }
          state->add(waiter);
        },
        token, state_, std::move(executor));
  }

  // Returns once the event is set; throws operation_aborted when cancelled.
  Task<void> wait();

 private:
  std::shared_ptr<detail::EventState> state_;
};

}  // namespace zembric::async
