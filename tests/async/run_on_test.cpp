#include "async/run_on.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "async/event.hpp"
#include "util/error.hpp"

namespace zembric::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(RunOnTest, RunsOnTheGivenExecutorAndCarriesResultsAndErrors) {
  Runtime runtime;
  runtime.block_on([&]() -> Task<void> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    const bool on_strand = co_await run_on(
        strand, [strand]() -> Task<bool> { co_return strand.running_in_this_thread(); }());
    EXPECT_TRUE(on_strand);
    try {
      co_await run_on(strand, []() -> Task<int> { throw util::Error("opening socket"); }());
      ADD_FAILURE() << "no exception";
    } catch (const util::Error& e) {
      EXPECT_STREQ(e.what(), "opening socket");
    }
  });
}

// The losing side of a select resumes at once; the spawned task runs on to
// its end and its result is dropped.
TEST(RunOnTest, CancelledCallerResumesWhileTheTaskRunsOn) {
  Runtime runtime;
  auto release = std::make_shared<Event>();
  auto finished = std::make_shared<Event>();
  bool timer_won = false;
  bool task_finished = false;
  runtime.block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 1ms);
    auto task = [](std::shared_ptr<Event> release, std::shared_ptr<Event> finished) -> Task<int> {
      co_await release->wait();
      finished->set();
      co_return 1;
    };
    auto winner = co_await (run_on(asio::make_strand(executor), task(release, finished)) ||
                            timer.async_wait(asio::use_awaitable));
    timer_won = winner.index() == 1;
    release->set();
    asio::steady_timer bound(executor, 60s);
    auto end = co_await (finished->wait() || bound.async_wait(asio::use_awaitable));
    task_finished = end.index() == 0;
  });
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(task_finished);
}

}  // namespace
}  // namespace zembric::async
