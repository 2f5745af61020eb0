#pragma once
// Runs blocking work on the blocking pool and awaits it. This is the only way
// blocking work leaves a coroutine: spawning a coroutine onto another pool and
// awaiting it from a cancellable branch makes Asio 1.81 terminate. When the
// awaiting coroutine is cancelled, it resumes at once with operation_aborted;
// the work itself runs to its end on the pool and its result is dropped.
//
// So the work must own everything it touches: take values by copy or move,
// or shared ownership. A reference into the caller's frame (a `[&]` capture)
// would be read after the caller has gone. CI refuses `[&]` here.

#include <boost/asio/post.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "async/handoff.hpp"
#include "async/runtime.hpp"

namespace zembric::async {

template <class F>
auto run_blocking(F work) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, detail::Unit, R>;
  auto start = [work = std::move(work)](auto operation) mutable {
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
  };
  if constexpr (std::is_void_v<R>) {
    co_await detail::await_handoff<Stored>(std::move(start));
  } else {
    co_return co_await detail::await_handoff<Stored>(std::move(start));
  }
}

}  // namespace zembric::async
