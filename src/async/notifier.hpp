#pragma once
// Wakes every task that waits at the moment of notify_all(), and keeps no
// permit for one that starts waiting later. A waiter subscribes before it
// looks at what it waits for, so a notification between its look and its
// wait is not lost: the subscription's own event stays set. (One shared
// level-triggered event would not do: one waiter's reset can swallow the
// wake-up another waiter relies on.)

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "async/event.hpp"
#include "async/runtime.hpp"

namespace zembric::async {

class Notifier {
  struct Shared {
    std::mutex mutex;
    std::vector<std::shared_ptr<Event>> subscribers;
  };

 public:
  class Subscription {
   public:
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) = delete;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      std::erase(shared_->subscribers, event_);
    }

    bool notified() const { return event_->is_set(); }
    // Returns once notified since subscribing (at once if already); throws
    // operation_aborted when cancelled.
    Task<void> wait() { return wait_on(event_); }

   private:
    friend class Notifier;
    Subscription(std::shared_ptr<Shared> shared, std::shared_ptr<Event> event)
        : shared_(std::move(shared)), event_(std::move(event)) {}
    // The event outlives a frame suspended on it even if the subscription is
    // destroyed meanwhile.
    static Task<void> wait_on(std::shared_ptr<Event> event) { co_await event->wait(); }

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Event> event_;
  };

  Subscription subscribe() {
    auto event = std::make_shared<Event>();
    std::lock_guard lock(shared_->mutex);
    shared_->subscribers.push_back(event);
    return Subscription(shared_, std::move(event));
  }

  void notify_all() {
    std::vector<std::shared_ptr<Event>> current;
    {
      std::lock_guard lock(shared_->mutex);
      current = shared_->subscribers;
    }
    for (auto& event : current) event->set();
  }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace zembric::async
