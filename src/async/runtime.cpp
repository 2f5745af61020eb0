#include "async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <thread>

namespace zembric::async {

Runtime::Runtime() = default;

Runtime::~Runtime() {
  context_.stop();
}

void Runtime::block_on(std::function<Task<void>()> make_task) {
  std::exception_ptr failure;
  asio::co_spawn(context_, make_task(), [&](std::exception_ptr e) {
    failure = e;
    context_.stop();
  });
  context_.run();
  context_.restart();
  if (failure) std::rethrow_exception(failure);
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace zembric::async
