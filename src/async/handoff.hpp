#pragma once
// What run_blocking and run_on share: an operation handed to another
// executor whose caller may be cancelled. Exactly one of the other side and
// the caller's cancellation completes the caller's handler; the completion
// is posted, never run inline, so the caller never resumes inside the other
// side's handler (holding its strand) or inside the cancellation signal.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "async/runtime.hpp"

namespace zembric::async::detail {

template <class Handler, class Result>
struct Handoff {
  explicit Handoff(Handler h) : handler(std::move(h)) {}

  void complete(std::exception_ptr error, std::optional<Result> result) {
    if (done.exchange(true)) return;
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [h = std::move(handler), error = std::move(error),
                          result = std::move(result)]() mutable {
      std::move(h)(std::move(error), std::move(result));
    });
  }

  Handler handler;
  std::atomic<bool> done{false};
};

// Awaits `start(handoff)`, which must eventually call handoff->complete.
// A cancelled caller resumes at once with operation_aborted.
template <class Result, class Start>
Task<Result> await_handoff(Start start) {
  using Signature = void(std::exception_ptr, std::optional<Result>);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, result] = co_await asio::async_initiate<decltype(token), Signature>(
      [](auto handler, Start start) {
        using Operation = Handoff<decltype(handler), Result>;
        auto operation = std::make_shared<Operation>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(operation->handler);
        if (slot.is_connected()) {
          slot.assign([operation](asio::cancellation_type) {
            operation->complete(std::make_exception_ptr(
                                    boost::system::system_error(asio::error::operation_aborted)),
                                std::nullopt);
          });
        }
        start(std::move(operation));
      },
      token, std::move(start));
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

struct Unit {};

}  // namespace zembric::async::detail
