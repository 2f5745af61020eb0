#include "async/one_shot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "async/notifier.hpp"
#include "async/outcome.hpp"
#include "support/async_sleep.hpp"

namespace zembric::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using test::kHangBound;
using test::sleep_for;

TEST(OneShotTest, ValueSentFromAnotherThreadArrivesOnce) {
  Runtime runtime;
  auto [sender, receiver] = make_one_shot<std::string>();
  std::optional<std::string> got;
  std::jthread producer([s = std::move(sender)]() mutable { EXPECT_TRUE(s.send("grant")); });
  runtime.block_on([&]() -> Task<void> {
    auto r = co_await (receiver.receive() || sleep_for(kHangBound));
    if (r.index() == 0) got = std::get<0>(r);
  });
  EXPECT_EQ(got, "grant");
}

TEST(OneShotTest, DroppedSenderEndsTheWaitEmptyAndLateSendIsRefused) {
  Runtime runtime;
  {
    auto [sender, receiver] = make_one_shot<int>();
    std::optional<int> got = 7;
    runtime.block_on([&]() -> Task<void> {
      { auto dropped = std::move(sender); }
      got = co_await receiver.receive();
    });
    EXPECT_EQ(got, std::nullopt);
  }
  auto [sender, receiver] = make_one_shot<int>();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

// A receive that loses a select keeps the value for a later receive.
TEST(OneShotTest, CancelledReceiveKeepsALaterValue) {
  Runtime runtime;
  auto [sender, receiver] = make_one_shot<int>();
  std::optional<int> got;
  runtime.block_on([&]() -> Task<void> {
    auto first = co_await (receiver.receive() || sleep_for(1ms));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(sender.send(5));
    got = co_await receiver.receive();
  });
  EXPECT_EQ(got, 5);
}

// Two waiters subscribed before they looked: a notification that comes
// between one waiter's look and its wait still wakes it, whatever the other
// waiter does meanwhile.
TEST(NotifierTest, NotificationBetweenLookAndWaitIsNotLost) {
  Runtime runtime;
  Notifier notifier;
  int woken = 0;
  runtime.block_on([&]() -> Task<void> {
    auto first = notifier.subscribe();
    auto second = notifier.subscribe();
    notifier.notify_all();  // after both looked, before either waits
    co_await ((first.wait() && second.wait()) || sleep_for(kHangBound));
    woken = first.notified() + second.notified();
    auto later = notifier.subscribe();
    EXPECT_FALSE(later.notified()) << "no permit is kept for a later waiter";
  });
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace zembric::async
