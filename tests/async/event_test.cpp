#include "async/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "async/outcome.hpp"
#include "support/async_sleep.hpp"

namespace zembric::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using test::kHangBound;
using test::sleep_for;

TEST(EventTest, SetWakesEveryWaiterAndStaysSetUntilReset) {
  Runtime runtime;
  Event event;
  std::atomic<int> woken = 0;
  runtime.block_on([&]() -> Task<void> {
    auto waiter = [&]() -> Task<void> {
      co_await event.wait();
      ++woken;
    };
    auto setter = [&]() -> Task<void> {
      event.set();
      co_return;
    };
    co_await ((waiter() && waiter() && setter()) || sleep_for(kHangBound));
    EXPECT_TRUE(event.is_set());
    co_await event.wait();  // already set: returns without a setter
    event.reset();
    EXPECT_FALSE(event.is_set());
  });
  EXPECT_EQ(woken, 2);
}

// The waiter's pattern (reset, look, wait) against a setter on another
// thread: every increment is seen, however the two interleave.
TEST(EventTest, NoWakeUpIsLostAcrossThreads) {
  constexpr int kRounds = 20000;
  Runtime runtime;
  Event event;
  std::atomic<int> produced = 0;
  bool finished = false;
  std::jthread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ++produced;
      event.set();
    }
  });
  runtime.block_on([&]() -> Task<void> {
    auto consume = [&]() -> Task<void> {
      while (true) {
        event.reset();
        if (produced == kRounds) break;
        co_await event.wait();
      }
      finished = true;
    };
    co_await (consume() || sleep_for(kHangBound));
  });
  EXPECT_TRUE(finished);
}

TEST(EventTest, CancelledWaitEndsAtOnceAndTheEventStillWorks) {
  Runtime runtime;
  Event event;
  Event other;
  runtime.block_on([&]() -> Task<void> {
    // The wait loses the select; nothing was set.
    auto first = co_await (event.wait() || sleep_for(1ms));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_FALSE(event.is_set());

    // A set after a cancelled wait reaches the next waiter.
    auto setter = [&]() -> Task<void> {
      event.set();
      co_return;
    };
    auto second = co_await ((event.wait() && setter()) || sleep_for(kHangBound));
    EXPECT_EQ(second.index(), 0u);

    // A cancelled wait of one event leaves another's waiters alone.
    auto cancelled =
        co_await capture([&]() -> Task<void> { co_await (other.wait() || event.wait()); }());
    EXPECT_TRUE(cancelled);
  });
}

TEST(EventTest, DestroyingTheEventAbortsItsWaiters) {
  Runtime runtime;  // one thread: "waiting" below means the wait is registered
  auto event = std::make_unique<Event>();
  bool waiting = false;
  std::exception_ptr failure;
  runtime.block_on([&]() -> Task<void> {
    auto waiter = [&]() -> Task<void> {
      waiting = true;
      auto outcome = co_await capture(event->wait());
      failure = outcome.error();
    };
    auto destroyer = [&]() -> Task<void> {
      while (!waiting) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      event.reset();
    };
    co_await ((waiter() && destroyer()) || sleep_for(kHangBound));
  });
  EXPECT_TRUE(is_cancellation(failure));
}

}  // namespace
}  // namespace zembric::async
