#pragma once
// A task group owns the coroutines it spawns: stop() cancels every one still
// running and waits until all have ended, so nothing outlives its owner.
//
// The owner stops the group on every way out, including its own
// cancellation as the losing branch of a select. with_task_group does that:
//
//   co_await async::with_task_group(executor, [&](async::TaskGroup& connections) {
//     return accept_loop(acceptor, connections);
//   });
//
// (A cancelled coroutine cannot await stop() itself: Asio throws
// operation_aborted at its next co_await.) Destroying a group that was not
// stopped cancels its tasks without waiting for them (a destructor cannot
// await); each task keeps what it owns alive.
//
// Code that only starts tasks gets a TaskSpawner from the owner, never the
// group itself: it cannot stop or join what it did not create, and holding
// one past the group is harmless.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "async/event.hpp"
#include "async/outcome.hpp"
#include "async/runtime.hpp"

namespace zembric::async {

namespace detail {

struct TaskGroupState {
  explicit TaskGroupState(asio::any_io_executor e) : executor(std::move(e)) { idle.set(); }

  void started();
  void finished(std::exception_ptr failure);

  asio::any_io_executor executor;
  Event stopping;      // set once: every member stops
  Event idle;          // set while no member runs
  Event member_ended;  // set each time a member ends
  std::mutex mutex;
  std::size_t running = 0;
  std::exception_ptr first_failure;
};

}  // namespace detail

// The one thing a group lends: starting tasks in it. It shares the group's
// state, so it stays safe after the group is gone; once the group is
// cancelled or destroyed, what it is handed is dropped unstarted. A default
// spawner belongs to no group and drops everything.
class TaskSpawner {
 public:
  TaskSpawner() = default;

  // Starts `task` on the group's executor, or on `executor` (a strand, say).
  void spawn(Task<void> task) const;
  void spawn(asio::any_io_executor executor, Task<void> task) const;

 private:
  friend class TaskGroup;
  explicit TaskSpawner(std::shared_ptr<detail::TaskGroupState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskGroupState> state_;
};

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the group's executor, or on `executor` (a strand, say).
  // After cancel() nothing new starts: the task is dropped unstarted.
  void spawn(Task<void> task);
  void spawn(asio::any_io_executor executor, Task<void> task);

  // A handle that starts tasks in this group and can do nothing else.
  TaskSpawner spawner() const;

  // Signals every running task to stop (terminal cancellation of what it
  // awaits). Safe from any thread; returns at once.
  void cancel();

  // Waits until no task runs, then rethrows the first failure of a task
  // other than its cancellation. A cancelled wait throws operation_aborted.
  Task<void> join();

  // cancel() then join().
  Task<void> stop();

  std::size_t size() const;

  // Waits until fewer than `limit` tasks run, for an owner that keeps a
  // bound on how many run at once. A cancelled wait throws operation_aborted.
  Task<void> wait_until_fewer_than(std::size_t limit);

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

namespace detail {

inline asio::cancellation_type ignore_cancellation(asio::cancellation_type) {
  return asio::cancellation_type::none;
}

}  // namespace detail

// Runs `body` with a fresh group on `executor`. However the body ends (its
// result, a failure, or the cancellation of the calling coroutine), the
// group's tasks are cancelled and joined before this returns; then the
// body's result is returned or its failure rethrown. The join cannot be
// interrupted: returning before the tasks end would let them outlive what
// they use.
template <class Body>
auto with_task_group(asio::any_io_executor executor, Body body)
    -> std::invoke_result_t<Body&, TaskGroup&> {
  using T = typename std::invoke_result_t<Body&, TaskGroup&>::value_type;
  TaskGroup group(std::move(executor));
  auto outcome = co_await capture(body(group));
  // A cancelled coroutine throws at its next co_await unless its
  // cancellation state is cleared first.
  co_await asio::this_coro::reset_cancellation_state(detail::ignore_cancellation);
  auto stopped = co_await capture(group.stop());
  co_await asio::this_coro::reset_cancellation_state();
  outcome.rethrow_if_failed();
  stopped.rethrow_if_failed();
  if constexpr (!std::is_void_v<T>) co_return std::move(outcome.value());
}

}  // namespace zembric::async
