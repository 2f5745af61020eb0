#include "async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <thread>
#include <vector>

namespace zembric::async {

Runtime::Runtime(std::size_t threads)
    : threads_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

Runtime::~Runtime() {
  context_.stop();
}

void Runtime::block_on(std::function<Task<void>()> make_task) {
  std::exception_ptr failure;
  asio::co_spawn(context_, make_task(), [&](std::exception_ptr e) {
    failure = e;
    context_.stop();
  });
  std::vector<std::jthread> workers;
  workers.reserve(threads_ - 1);
  for (std::size_t i = 1; i < threads_; ++i) workers.emplace_back([this] { context_.run(); });
  context_.run();
  context_.stop();
  workers.clear();
  context_.restart();
  if (failure) std::rethrow_exception(failure);
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace zembric::async
