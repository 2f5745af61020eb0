#include "async/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/outcome.hpp"

namespace zembric::async {

namespace detail {

void TaskGroupState::started() {
  std::scoped_lock lock(mutex);
  if (running++ == 0) idle.reset();
}

void TaskGroupState::finished(std::exception_ptr failure) {
  std::scoped_lock lock(mutex);
  if (failure && !first_failure && !is_cancellation(failure)) first_failure = std::move(failure);
  if (--running == 0) idle.set();
  member_ended.set();
}

}  // namespace detail

namespace {

// The member runs beside a wait on the group's stop event; whichever ends
// first cancels the other. The stop wait is an event, not a channel, so a
// cancelled wait loses nothing.
Task<void> run_member(std::shared_ptr<detail::TaskGroupState> state, Task<void> task) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, failure, stop_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(task), asio::deferred),
          state->stopping.async_wait(executor, asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)stop_error;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : state_(std::make_shared<detail::TaskGroupState>(std::move(executor))) {}

TaskGroup::~TaskGroup() {
  cancel();
}

void TaskSpawner::spawn(Task<void> task) const {
  if (!state_) return;
  spawn(state_->executor, std::move(task));
}

void TaskSpawner::spawn(asio::any_io_executor executor, Task<void> task) const {
  if (!state_ || state_->stopping.is_set()) return;
  state_->started();
  asio::co_spawn(executor, run_member(state_, std::move(task)),
                 [state = state_](std::exception_ptr failure) { state->finished(failure); });
}

void TaskGroup::spawn(Task<void> task) {
  spawner().spawn(std::move(task));
}

void TaskGroup::spawn(asio::any_io_executor executor, Task<void> task) {
  spawner().spawn(std::move(executor), std::move(task));
}

TaskSpawner TaskGroup::spawner() const {
  return TaskSpawner(state_);
}

void TaskGroup::cancel() {
  state_->stopping.set();
}

Task<void> TaskGroup::join() {
  auto state = state_;
  co_await state->idle.wait();
  std::exception_ptr failure;
  {
    std::scoped_lock lock(state->mutex);
    failure = std::exchange(state->first_failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

Task<void> TaskGroup::stop() {
  cancel();
  co_await join();
}

std::size_t TaskGroup::size() const {
  std::scoped_lock lock(state_->mutex);
  return state_->running;
}

Task<void> TaskGroup::wait_until_fewer_than(std::size_t limit) {
  auto state = state_;
  for (;;) {
    state->member_ended.reset();
    {
      std::scoped_lock lock(state->mutex);
      if (state->running < limit) co_return;
    }
    co_await state->member_ended.wait();
  }
}

}  // namespace zembric::async
