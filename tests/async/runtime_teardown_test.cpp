#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "support/async_sleep.hpp"

namespace zembric::async {
namespace {

using namespace std::chrono_literals;

// Signals once the pool has let go of the work, which is after it has
// delivered (or dropped) the work's completion.
struct ReleasedSignal {
  std::promise<void> released;
  ~ReleasedSignal() { released.set_value(); }
};

// A daemon or a test fixture may stop and destroy its runtime while blocking
// work it started still runs. The work's completion must not reach the
// destroyed io_context (ASan reports a use after free there otherwise), and
// the awaiting coroutine's frame goes with the runtime.
TEST(RuntimeTeardownTest, BlockingWorkThatEndsAfterItsRuntimeIsGoneIsDropped) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto signal = std::make_shared<ReleasedSignal>();
  auto work_released = signal->released.get_future();
  auto frame_gone = std::make_shared<std::promise<void>>();
  auto frame_gone_seen = frame_gone->get_future();

  auto runtime = std::make_unique<Runtime>();
  runtime->block_on([&]() -> Task<void> {
    auto waiter = [](std::shared_future<void> opened, std::shared_ptr<std::atomic<bool>> started,
                     std::shared_ptr<ReleasedSignal> signal,
                     std::shared_ptr<std::promise<void>> frame_gone) -> Task<void> {
      struct OnFrameEnd {
        std::shared_ptr<std::promise<void>> gone;
        ~OnFrameEnd() { gone->set_value(); }
      } on_end{std::move(frame_gone)};
      co_await run_blocking([opened, started, signal = std::move(signal)] {
        started->store(true);
        opened.wait();
      });
    };
    // Left running when the main task ends, as a daemon's connections are.
    asio::co_spawn(co_await asio::this_coro::executor,
                   waiter(opened, started, std::move(signal), std::move(frame_gone)),
                   asio::detached);
    for (int i = 0; i < 60000 && !started->load(); ++i) co_await test::sleep_for(1ms);
  });
  ASSERT_TRUE(started->load());

  runtime.reset();
  EXPECT_EQ(frame_gone_seen.wait_for(0s), std::future_status::ready);
  gate.set_value();
  EXPECT_EQ(work_released.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace zembric::async
