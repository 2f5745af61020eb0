#pragma once
// The owner of the tasks the user daemon starts per relay frame: each runs on
// a strand of its own, and cancel_and_join() cancels every one still running
// and waits until all have ended. Failures are the tasks' own business: they
// log and never reach the group.

#include <cstddef>
#include <map>
#include <memory>

#include "async/runtime.hpp"

namespace zembric::user {

class TaskGroup {
 public:
  explicit TaskGroup(async::asio::any_io_executor executor);
  ~TaskGroup();  // cancels what still runs, without waiting
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(async::Task<void> task);
  std::size_t running() const;
  async::Task<void> cancel_and_join();
  // Waits until every task has ended on its own.
  async::Task<void> join();

 private:
  struct Shared;
  async::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zembric::user
