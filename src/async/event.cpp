#include "async/event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zembric::async {

namespace detail {

void EventWaitService::add(const std::shared_ptr<EventWaiter>& waiter) {
  {
    std::scoped_lock lock(mutex_);
    if (!shut_down_) {
      waiters_.emplace(waiter.get(), waiter);
      return;
    }
  }
  if (!waiter->done.exchange(true)) waiter->abandon();
}

void EventWaitService::remove(const EventWaiter* waiter) {
  std::scoped_lock lock(mutex_);
  waiters_.erase(waiter);
}

void EventWaitService::shutdown() {
  std::unordered_map<const EventWaiter*, std::weak_ptr<EventWaiter>> left;
  {
    std::scoped_lock lock(mutex_);
    shut_down_ = true;
    left.swap(waiters_);
  }
  for (auto& [key, weak] : left) {
    if (auto waiter = weak.lock(); waiter && !waiter->done.exchange(true)) waiter->abandon();
  }
}

void EventState::set() {
  std::vector<std::shared_ptr<EventWaiter>> woken;
  {
    std::scoped_lock lock(mutex_);
    set_ = true;
    woken.swap(waiters_);
  }
  for (auto& waiter : woken) {
    if (!waiter->done.exchange(true)) waiter->complete({});
  }
}

void EventState::reset() {
  std::scoped_lock lock(mutex_);
  set_ = false;
}

bool EventState::is_set() const {
  std::scoped_lock lock(mutex_);
  return set_;
}

void EventState::add(const std::shared_ptr<EventWaiter>& waiter) {
  {
    std::scoped_lock lock(mutex_);
    if (!set_) {
      waiters_.push_back(waiter);
      return;
    }
  }
  if (!waiter->done.exchange(true)) waiter->complete({});
}

void EventState::cancel(const std::shared_ptr<EventWaiter>& waiter) {
  {
    std::scoped_lock lock(mutex_);
    std::erase(waiters_, waiter);
  }
  if (!waiter->done.exchange(true)) waiter->complete(asio::error::operation_aborted);
}

void EventState::abandon() {
  std::vector<std::shared_ptr<EventWaiter>> left;
  {
    std::scoped_lock lock(mutex_);
    left.swap(waiters_);
  }
  for (auto& waiter : left) {
    if (!waiter->done.exchange(true)) waiter->complete(asio::error::operation_aborted);
  }
}

}  // namespace detail

Task<void> Event::wait() {
  auto [error] =
      co_await async_wait(co_await asio::this_coro::executor, asio::as_tuple(asio::use_awaitable));
  if (error) throw boost::system::system_error(error);
}

}  // namespace zembric::async
