/*
 * Exercises the queue of pending questions and the long poll over it directly, with no socket or
 * daemon. The first two tests call the queue alone: peeking leaves an entry, taking removes it by
 * id, and giving up clears each entry with that id. The last one runs a poll and its counterpart
 * as coroutines on one runtime with a manual clock. The counterpart acts only once the poll
 * sleeps, so the poll's first look always finds the queue empty.
 */
#include "user/pending_prompts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/outcome.hpp"
#include "support/manual_clock.hpp"

namespace zembric::user {
namespace {

using namespace async::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Pads n with zeros to the twelve digits of the last group, so prompt_id(100) is as well formed as
// prompt_id(1).
util::Uuid prompt_id(int n) {
  return util::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n));
}

PendingPermissionEntry entry(int n, async::OneShotSender<protocol::PermissionGrantEnvelope> s) {
  return {"server-" + std::to_string(n),
          "tool",
          std::nullopt,
          prompt_id(n),
          prompt_id(100),
          std::move(s)};
}

TEST(PendingQueueTest, OldestIsShownUntilTakenAndTakeIsByIdOnly) {
  PendingQueue<PendingPermissionEntry> queue;
  auto [sa, ra] = async::make_one_shot<protocol::PermissionGrantEnvelope>();
  auto [sb, rb] = async::make_one_shot<protocol::PermissionGrantEnvelope>();
  queue.append(entry(1, std::move(sa)));
  queue.append(entry(2, std::move(sb)));
  EXPECT_EQ(queue.peek_oldest()->call_id, prompt_id(1));
  EXPECT_EQ(queue.peek_oldest()->call_id, prompt_id(1)) << "peeking does not remove";
  EXPECT_FALSE(queue.take(prompt_id(3)));
  ASSERT_TRUE(queue.take(prompt_id(1)));
  EXPECT_FALSE(queue.take(prompt_id(1))) << "a second answer for the same id finds nothing";
  EXPECT_EQ(queue.peek_oldest()->call_id, prompt_id(2));
}

TEST(PendingQueueTest, GivingUpRemovesEveryEntryOfThatId) {
  PendingQueue<PendingPermissionEntry> queue;
  // The queue accepts two entries with the same id, and remove_all reports how many it removed.
  for (int i = 0; i < 2; ++i)
    queue.append(entry(1, async::make_one_shot<protocol::PermissionGrantEnvelope>().first));
  queue.append(entry(2, async::make_one_shot<protocol::PermissionGrantEnvelope>().first));
  EXPECT_EQ(queue.remove_all(prompt_id(1)), 2u);
  EXPECT_EQ(queue.size(), 1u);
}

// The long poll answers an entry appended while it waits, and nothing once
// its time passes.
TEST(PendingQueueTest, LongPollSeesAnEntryQueuedWhileItWaitsAndEndsEmptyAtItsTime) {
  async::Runtime runtime;
  test::ManualClock clock;
  PendingQueue<PendingPermissionEntry> queue;
  async::Notifier notify;
  std::optional<ipc::PendingPermissionPrompt> seen;
  // Starts out filled, so the final check proves that the poll really stored an empty result.
  std::optional<ipc::PendingPermissionPrompt> none = ipc::PendingPermissionPrompt{};
  runtime.block_on([&]() -> async::Task<void> {
    auto produce = [&]() -> async::Task<void> {
      co_await clock.wait_for_sleeper_past(clock.now());
      queue.append(entry(1, async::make_one_shot<protocol::PermissionGrantEnvelope>().first));
      notify.notify_all();
    };
    auto poll = [&]() -> async::Task<void> {
      seen = co_await wait_for_oldest(queue, notify, 2000ms, clock);
    };
    co_await (poll() && produce());
    // The entry was only shown, not removed. Left in place, it would end the second poll at once,
    // and expire() would wait for a sleeper that never comes.
    queue.take(prompt_id(1));
    auto expire = [&]() -> async::Task<void> {
      co_await clock.wait_for_sleeper_past(clock.now());
      clock.advance(2s);
    };
    auto poll_empty = [&]() -> async::Task<void> {
      none = co_await wait_for_oldest(queue, notify, 2000ms, clock);
    };
    co_await (poll_empty() && expire());
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->call_id, prompt_id(1));
  EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace zembric::user
