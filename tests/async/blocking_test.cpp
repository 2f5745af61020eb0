#include "async/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "async/context.hpp"

namespace zembric::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(RunBlockingTest, ReturnsTheResultOffTheEventLoop) {
  Runtime runtime;
  std::thread::id loop_thread;
  std::thread::id work_thread;
  int result = 0;
  runtime.block_on([&]() -> Task<void> {
    loop_thread = std::this_thread::get_id();
    result = co_await run_blocking([&] {
      work_thread = std::this_thread::get_id();
      return 42;
    });
    co_await run_blocking([] {});
  });
  EXPECT_EQ(result, 42);
  EXPECT_NE(loop_thread, work_thread);
}

TEST(RunBlockingTest, ExceptionsCarryTheirContext) {
  Runtime runtime;
  try {
    runtime.block_on([]() -> Task<void> {
      co_await with_context("deriving vault key", run_blocking([]() -> int {
                              throw std::runtime_error("out of memory");
                            }));
    });
    FAIL() << "no exception";
  } catch (const util::Error& e) {
    EXPECT_EQ(util::error_chain(e),
              (std::vector<std::string>{"deriving vault key", "out of memory"}));
  }
}

TEST(RunBlockingTest, LosingBranchOfASelectIsCancelledCleanly) {
  Runtime runtime;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool timer_won = false;
  runtime.block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 10ms);
    auto winner = co_await (run_blocking([released] {
                              released.wait();
                              return 1;
                            }) ||
                            timer.async_wait(asio::use_awaitable));
    timer_won = winner.index() == 1;
  });
  release.set_value();
  EXPECT_TRUE(timer_won);
}

// A cancelled caller resumes while its work runs on: the work reads only
// what it owns. (With `[&]` capturing `text`, ASan reports the read below as
// a use after the caller's frame is gone.)
TEST(RunBlockingTest, WorkThatOwnsItsInputsOutlivesItsCancelledCaller) {
  Runtime runtime;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto seen = std::make_shared<std::promise<std::size_t>>();
  auto seen_size = seen->get_future();
  bool timer_won = false;
  runtime.block_on([&]() -> Task<void> {
    auto caller = [](std::shared_future<void> released,
                     std::shared_ptr<std::promise<std::size_t>> seen) -> Task<bool> {
      std::string text(1000, 'x');
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      auto winner = co_await (run_blocking([text, released, seen] {
                                released.wait();
                                seen->set_value(text.size());
                                return text.size();
                              }) ||
                              timer.async_wait(asio::use_awaitable));
      co_return winner.index() == 1;
    };
    timer_won = co_await caller(released, seen);
  });
  // The caller's frame is gone; now the work reads its copy.
  release.set_value();
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(seen_size.get(), 1000u);
}

}  // namespace
}  // namespace zembric::async
