#pragma once
// Runs a coroutine on another executor (such as a connection's strand) and
// awaits its result. Awaiting co_spawn directly from a coroutine that may be
// cancelled (a losing branch of a select) makes Asio 1.81 terminate; here the
// spawned coroutine completes a plain handler instead. When the awaiting
// coroutine is cancelled it resumes at once with operation_aborted; the
// spawned one runs to its end and its result is dropped on its executor.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "async/runtime.hpp"

namespace zembric::relay {

namespace detail {

template <class Handler, class T>
struct SpawnedOperation {
  explicit SpawnedOperation(Handler h) : handler(std::move(h)) {}

  void complete(std::exception_ptr error, std::optional<T> result) {
    if (done.exchange(true)) return;
    // Posted, never run inline: the awaiting coroutine must not go on inside
    // the other executor's handler (it would hold a strand while it runs).
    auto executor = async::asio::get_associated_executor(handler);
    async::asio::post(executor, [h = std::move(handler), error = std::move(error),
                                 result = std::move(result)]() mutable {
      std::move(h)(std::move(error), std::move(result));
    });
  }

  Handler handler;
  std::atomic<bool> done{false};
};

}  // namespace detail

// T must be default-constructible (co_spawn's completion needs a value even
// on failure).
template <class T>
async::Task<T> run_on(async::asio::any_io_executor executor, async::Task<T> task) {
  namespace asio = async::asio;
  using Signature = void(std::exception_ptr, std::optional<T>);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, result] = co_await asio::async_initiate<decltype(token), Signature>(
      [](auto handler, asio::any_io_executor executor, async::Task<T> task) {
        using Operation = detail::SpawnedOperation<decltype(handler), T>;
        auto operation = std::make_shared<Operation>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(operation->handler);
        if (slot.is_connected()) {
          slot.assign([operation](asio::cancellation_type) {
            operation->complete(std::make_exception_ptr(
                                    boost::system::system_error(asio::error::operation_aborted)),
                                std::nullopt);
          });
        }
        asio::co_spawn(executor, std::move(task), [operation](std::exception_ptr failure, T value) {
          if (failure) {
            operation->complete(std::move(failure), std::nullopt);
          } else {
            operation->complete(nullptr, std::move(value));
          }
        });
      },
      token, std::move(executor), std::move(task));
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace zembric::relay
