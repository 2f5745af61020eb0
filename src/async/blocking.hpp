#pragma once
// Runs blocking work on the blocking pool and awaits it. This is the only way
// blocking work leaves a coroutine: spawning a coroutine onto another pool and
// awaiting it from a cancellable branch makes Asio 1.81 terminate. When the
// awaiting coroutine is cancelled, it resumes at once with operation_aborted;
// the work itself runs to its end on the pool and its result is dropped.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/runtime.hpp"

namespace zembric::async {

namespace detail {

template <class Handler, class Result>
struct BlockingOperation {
  explicit BlockingOperation(Handler h) : handler(std::move(h)) {}

  // Exactly one of the pool and a cancellation completes the handler.
  void complete(std::exception_ptr error, std::optional<Result> result) {
    if (done.exchange(true)) return;
    auto executor = asio::get_associated_executor(handler);
    asio::dispatch(executor, [h = std::move(handler), error = std::move(error),
                              result = std::move(result)]() mutable {
      std::move(h)(std::move(error), std::move(result));
    });
  }

  Handler handler;
  std::atomic<bool> done{false};
};

struct Unit {};

}  // namespace detail

template <class F>
auto run_blocking(F work) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, detail::Unit, R>;
  using Signature = void(std::exception_ptr, std::optional<Stored>);

  auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, result] = co_await asio::async_initiate<decltype(token), Signature>(
      [](auto handler, F work) {
        using Operation = detail::BlockingOperation<decltype(handler), Stored>;
        auto operation = std::make_shared<Operation>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(operation->handler);
        if (slot.is_connected()) {
          slot.assign([operation](asio::cancellation_type) {
            operation->complete(std::make_exception_ptr(
                                    boost::system::system_error(asio::error::operation_aborted)),
                                std::nullopt);
          });
        }
        asio::post(blocking_pool(), [operation, work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              work();
              operation->complete(nullptr, detail::Unit{});
            } else {
              operation->complete(nullptr, work());
            }
          } catch (...) {
            operation->complete(std::current_exception(), std::nullopt);
          }
        });
      },
      token, std::move(work));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace zembric::async
