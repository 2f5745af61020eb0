#pragma once
// Runs a coroutine on another executor (such as a connection's strand) and
// awaits its result. Awaiting co_spawn directly from a coroutine that may be
// cancelled (a losing branch of a select) makes Asio 1.81 terminate; here the
// spawned coroutine completes a plain handler instead. When the awaiting
// coroutine is cancelled it resumes at once with operation_aborted; the
// spawned one runs to its end and its result is dropped on its executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "async/handoff.hpp"
#include "async/runtime.hpp"

namespace zembric::async {

// T must be default-constructible (co_spawn's completion needs a value even
// on failure).
template <class T>
Task<T> run_on(asio::any_io_executor executor, Task<T> task) {
  co_return co_await detail::await_handoff<T>(
      [executor = std::move(executor), task = std::move(task)](auto operation) mutable {
        asio::co_spawn(executor, std::move(task), [operation](std::exception_ptr failure, T value) {
          if (failure) {
            operation->complete(std::move(failure), std::nullopt);
          } else {
            operation->complete(nullptr, std::move(value));
          }
        });
      });
}

}  // namespace zembric::async
