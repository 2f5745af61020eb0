#include "async/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <stdexcept>

#include "async/blocking.hpp"
#include "async/outcome.hpp"
#include "support/async_sleep.hpp"
#include "util/error.hpp"

namespace zembric::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using test::kHangBound;
using test::sleep_for;

// Counts the tasks whose frames are alive (a task that outlives stop()
// shows), and says when a number of them are.
struct Census {
  explicit Census(int t = 0) : target(t) {}
  std::atomic<int> alive = 0;
  int target;
  Event reached;
  Event empty;
};

struct Alive {
  explicit Alive(Census& c) : census(c) {
    if (++census.alive == census.target) census.reached.set();
  }
  ~Alive() {
    if (--census.alive == 0) census.empty.set();
  }
  Census& census;
};

// Waits on a timer that never fires, or on blocking work, until cancelled.
Task<void> park(Census& census, bool blocking) {
  Alive guard(census);
  if (blocking) {
    co_await run_blocking([] { std::this_thread::sleep_for(5ms); });
  }
  co_await sleep_for(kHangBound * 2);
}

TEST(TaskGroupTest, StopCancelsAndJoinsEveryTask) {
  Runtime runtime;
  Census census;
  runtime.block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    TaskGroup group(executor);
    for (int i = 0; i < 8; ++i) {
      // Plain, on a strand, and in the middle of blocking work.
      if (i % 3 == 0) group.spawn(park(census, false));
      if (i % 3 == 1) group.spawn(asio::make_strand(executor), park(census, false));
      if (i % 3 == 2) group.spawn(park(census, true));
    }
    EXPECT_EQ(group.size(), 8u);
    co_await group.stop();
    EXPECT_EQ(census.alive, 0);
    EXPECT_EQ(group.size(), 0u);

    // Nothing starts after the group was stopped.
    group.spawn(park(census, false));
    EXPECT_EQ(group.size(), 0u);
  });
}

// The serve loop shape: the owner loses a select while its tasks run; when
// the select returns, they have ended with it.
TEST(TaskGroupTest, OwnerThatLosesASelectTakesItsTasksWithIt) {
  Runtime runtime;
  Census census(4);
  int alive_after_select = -1;
  runtime.block_on([&]() -> Task<void> {
    auto owner = [&]() -> Task<void> {
      co_await with_task_group(co_await asio::this_coro::executor,
                               [&](TaskGroup& group) -> Task<void> {
                                 for (int i = 0; i < 4; ++i) group.spawn(park(census, i % 2 == 0));
                                 co_await sleep_for(kHangBound * 2);
                               });
    };
    auto result = co_await (owner() || census.reached.wait());
    EXPECT_EQ(result.index(), 1u);
    alive_after_select = census.alive;
  });
  EXPECT_EQ(alive_after_select, 0);
}

Task<void> count_after_a_while(std::atomic<int>& done) {
  co_await sleep_for(1ms);
  ++done;
}

Task<void> fail_after_a_while() {
  co_await sleep_for(1ms);
  throw util::Error("reading frame");
}

TEST(TaskGroupTest, JoinWaitsForTasksAndRethrowsTheFirstFailure) {
  Runtime runtime;
  std::atomic<int> done = 0;
  runtime.block_on([&]() -> Task<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) group.spawn(count_after_a_while(done));
    co_await group.join();
    EXPECT_EQ(done, 3);

    group.spawn(fail_after_a_while());
    auto joined = co_await capture(group.join());
    EXPECT_FALSE(joined);
    EXPECT_EQ(util::error_chain_text(joined.error()), "reading frame");
    co_await group.join();  // the failure was reported once
  });
}

// What a group lends only starts tasks in it; kept past the group, it starts
// nothing, and a spawner of no group starts nothing either.
TEST(TaskGroupTest, SpawnerStartsTasksInItsGroupUntilTheGroupIsGone) {
  Runtime runtime;
  Census census(2);
  runtime.block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    TaskSpawner kept;
    {
      TaskGroup group(executor);
      kept = group.spawner();
      kept.spawn(park(census, false));
      kept.spawn(asio::make_strand(executor), park(census, false));
      EXPECT_EQ(group.size(), 2u);
      co_await census.reached.wait();
      co_await group.stop();
    }
    EXPECT_EQ(census.alive, 0);
    kept.spawn(park(census, false));
    TaskSpawner{}.spawn(park(census, false));
    EXPECT_EQ(census.alive, 0);
  });
}

TEST(TaskGroupTest, WaitUntilFewerThanReturnsOnceEnoughTasksEnd) {
  Runtime runtime;
  std::atomic<int> done = 0;
  runtime.block_on([&]() -> Task<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    Census census;
    co_await group.wait_until_fewer_than(1);  // none runs: at once
    group.spawn(park(census, false));
    for (int i = 0; i < 3; ++i) group.spawn(count_after_a_while(done));
    co_await group.wait_until_fewer_than(2);
    EXPECT_EQ(done, 3);
    EXPECT_EQ(group.size(), 1u);
    co_await group.stop();
  });
}

TEST(TaskGroupTest, DestroyingTheGroupCancelsItsTasks) {
  Runtime runtime;
  Census census(1);
  bool ended = false;
  runtime.block_on([&]() -> Task<void> {
    {
      TaskGroup group(co_await asio::this_coro::executor);
      group.spawn(park(census, false));
      co_await census.reached.wait();
    }
    auto result = co_await (census.empty.wait() || sleep_for(kHangBound));
    ended = result.index() == 0;
  });
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zembric::async
