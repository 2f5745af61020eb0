#pragma once
// Real-clock waits for tests of the async primitives themselves, which have
// no loop to drive with a manual clock.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "async/runtime.hpp"

namespace zembric::test {

// A bound that only a hang reaches, even on a busy machine.
inline constexpr auto kHangBound = std::chrono::seconds(60);

inline async::Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace zembric::test
