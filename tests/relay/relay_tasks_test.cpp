// The writer and reader tasks over a scripted connection, where the writer's
// timing and back-pressure can be controlled exactly.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "async/blocking.hpp"
#include "relay/relay_client.hpp"
#include "relay/scripted_connection.hpp"
#include "relay/test_frames.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "util/error.hpp"

namespace zembric::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::frame_json;
using testing::ScriptedConnection;
using testing::test_frame;
using Clock = std::chrono::steady_clock;
using Kind = ScriptedConnection::Written::Kind;

// No network is involved. ScriptedConnection takes the socket's place, records what the writer
// attempts, and can hold or fail writes on demand, so a test decides when the writer is busy.
class RelayTasksTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : logs_.lines()) std::cerr << "log: " << line;
    }
  }

  // Runs `body` with tasks started over a fresh scripted connection.
  void run(RelayOptions options,
           std::function<async::Task<void>(ScriptedConnection&, RelayConnection&)> body) {
    runtime_.block_on([&]() -> async::Task<void> {
      // The scripted connection is given a strand, which keeps handlers run through it from
      // overlapping even if the runtime has several threads.
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      auto socket = std::make_shared<ScriptedConnection>(strand);
      auto connection = start_relay_tasks(socket, options);
      // Both arguments live in this coroutine's frame, so the body may use them until it finishes
      // but must not keep references to them.
      co_await body(*socket, connection);
    });
  }

  static async::Task<bool> completes_within(async::Task<void> operation,
                                            std::chrono::milliseconds bound) {
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    // The operator waits for the first side to succeed and cancels the other. Index 0 is the
    // operation and 1 the timer, so an operation that throws gives false once the time is up.
    auto result = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
    co_return result.index() == 0;
  }

  static RelayOptions quiet_options() {
    RelayOptions options;
    options.keepalive_period = 1h;
    return options;
  }

  test::LogCapture logs_;
  async::Runtime runtime_;
};

TEST_F(RelayTasksTest, SixtyFifthSendWaitsForTheBlockedWriter) {
  run(quiet_options(),
      [&](ScriptedConnection& socket, RelayConnection& connection) -> async::Task<void> {
        // Holding comes first so that the writer takes frame 0 out of the queue and sticks on it.
        // Frames 1 to 64 then fill the 64 places exactly; without the wait for frame 0 the count
        // could be off by one.
        socket.hold_writes();
        co_await send_frame_to_relay(connection.sender, test_frame(0));
        EXPECT_TRUE(co_await async::run_blocking(
            [&] { return socket.wait_for_count(Kind::text, 1); }));  // the writer holds frame 0
        for (int n = 1; n <= 64; ++n) {
          EXPECT_TRUE(
              co_await completes_within(send_frame_to_relay(connection.sender, test_frame(n)), 5s))
              << "send " << n;
        }
        auto sixty_fifth = send_frame_to_relay(connection.sender, test_frame(65));
        // Still waiting after a while: the queue is full.
        auto timer_fired = false;
        {
          asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
          // When the timer wins, the waiting send is cancelled. It must leave nothing behind,
          // since frame 65 is sent again below.
          auto result = co_await (std::move(sixty_fifth) || timer.async_wait(asio::use_awaitable));
          timer_fired = result.index() == 1;
        }
        EXPECT_TRUE(timer_fired);
        socket.release_writes();
        EXPECT_TRUE(
            co_await completes_within(send_frame_to_relay(connection.sender, test_frame(65)), 5s));
        // 66 writes are frame 0 and frames 1 to 65. The comparison below would show a second frame
        // 65 if the cancelled send had still been queued.
        EXPECT_TRUE(
            co_await async::run_blocking([&] { return socket.wait_for_count(Kind::text, 66); }));
        std::vector<std::string> expected;
        for (int n = 0; n <= 65; ++n) expected.push_back(frame_json(n));
        std::vector<std::string> texts;
        for (const auto& w : socket.written(Kind::text)) texts.push_back(w.payload);
        EXPECT_EQ(texts, expected);
      });
}

// Time moves only by hand here, so the grid is checked exactly, however
// busy the machine is.
TEST_F(RelayTasksTest, KeepaliveKeepsToTheGridAndCatchesUpOnceAfterABusyWriter) {
  // With P = 500 ms the expected course is: a ping at P, none at 2P and 3P while the writer is
  // held, one on release, and the next at 4P, 2000 ms after the start.
  constexpr auto period = 500ms;
  auto clock = std::make_shared<zembric::test::ManualClock>();
  const auto start = clock->now();
  RelayOptions options;
  options.keepalive_period = period;
  options.clock = clock;
  // Set inside the coroutine and checked after the run.
  std::size_t pings_while_busy = 0;
  std::optional<Clock::time_point> next_tick_after_catch_up;
  run(options, [&](ScriptedConnection& socket, RelayConnection& connection) -> async::Task<void> {
    const auto pings = [&](std::size_t n) {
      return async::run_blocking([&socket, n] { return socket.wait_for_count(Kind::ping, n); });
    };
    // The clock may move only once the keepalive is asleep on a deadline after `start`. Advancing
    // sooner would move time before the first tick was set up.
    co_await clock->wait_for_sleeper_past(start);
    clock->advance(period);
    EXPECT_TRUE(co_await pings(1));

    // Busy across the ticks at 2P and 3P.
    socket.hold_writes();
    co_await send_frame_to_relay(connection.sender, test_frame(1));
    EXPECT_TRUE(
        co_await async::run_blocking([&socket] { return socket.wait_for_count(Kind::text, 1); }));
    // For tick 2 this waits for a sleeper past P and moves to 2P; for tick 3, for one past 2P and
    // moves to 3P. Each step thus finds the previous tick handled.
    for (int tick = 2; tick <= 3; ++tick) {
      co_await clock->wait_for_sleeper_past(start + period * (tick - 1));
      clock->advance(period);
    }
    // A sleeper past 3P means the tick at 3P has been dealt with too, so the ping count read next
    // cannot still be about to change.
    co_await clock->wait_for_sleeper_past(start + period * 3);
    pings_while_busy = socket.written(Kind::ping).size();

    // One catch-up ping once the writer is free...
    socket.release_writes();
    EXPECT_TRUE(co_await pings(2));
    // ...and no burst: the next one waits for the grid point at 4P.
    next_tick_after_catch_up = clock->next_deadline();
    clock->advance(period);
    EXPECT_TRUE(co_await pings(3));
  });
  EXPECT_EQ(pings_while_busy, 1u);
  // Counted from the original start and not from the release: a late ping does not shift the grid.
  EXPECT_EQ(next_tick_after_catch_up, start + period * 4);
}

TEST_F(RelayTasksTest, FailedWriteEndsTheConnectionAndDropsTheQueue) {
  run(quiet_options(),
      [&](ScriptedConnection& socket, RelayConnection& connection) -> async::Task<void> {
        socket.hold_writes();
        co_await send_frame_to_relay(connection.sender, test_frame(1));
        EXPECT_TRUE(
            co_await async::run_blocking([&] { return socket.wait_for_count(Kind::text, 1); }));
        // Frame 1 is stuck in the write, so these three stay in the queue. They are the "3 queued
        // frames dropped" in the warning below.
        for (int n = 2; n <= 4; ++n) co_await send_frame_to_relay(connection.sender, test_frame(n));
        // The failure is set before the release. The other way round, frame 1 could be written
        // successfully first.
        socket.fail_writes("Broken pipe");
        socket.release_writes();
        // The reader ends with the writer, and the caller sees the end.
        EXPECT_EQ(co_await receive_relay_frame(connection.receiver), std::nullopt);
        try {
          co_await send_frame_to_relay(connection.sender, test_frame(5));
          ADD_FAILURE() << "a send after the end succeeded";
        } catch (const util::Error& e) {
          EXPECT_EQ(std::string(e.what()), "relay send channel closed");
        }
        // The held write of frame 1 is recorded when it begins, so it counts although it failed.
        // Frames 2 to 4 were never attempted, and the close was still tried once.
        EXPECT_EQ(socket.written(Kind::text).size(), 1u);
        EXPECT_EQ(socket.written(Kind::close).size(), 1u);
      });
  EXPECT_EQ(logs_.messages("WARN"),
            (std::vector<std::string>{"relay write error: Broken pipe",
                                      "relay writer stopped with 3 queued frames dropped"}));
}

// A message longer than the relay takes would make the relay drop the whole
// connection: the writer drops that frame alone and sends the next.
TEST_F(RelayTasksTest, AFrameOverTheRelaysMessageLimitIsDroppedAndTheNextSent) {
  run(quiet_options(),
      [&](ScriptedConnection& socket, RelayConnection& connection) -> async::Task<void> {
        // The reason alone is as long as the limit, so the JSON around it puts the message over.
        auto large = protocol::TaskRejection{.task_id = util::Uuid::v4(),
                                             .agent_id = util::Uuid::v4(),
                                             .reason = std::string(kMaxRelayMessageBytes, 'x')};
        // This send succeeds for the caller: the size is checked in the writer, and the drop shows
        // only as a warning.
        co_await send_frame_to_relay(connection.sender, Frame(std::move(large)));
        co_await send_frame_to_relay(connection.sender, test_frame(2));
        // Waiting for one text is enough. The writer goes in order, so once frame 2 is out the
        // large frame has already been dealt with.
        EXPECT_TRUE(
            co_await async::run_blocking([&] { return socket.wait_for_count(Kind::text, 1); }));
        const auto written = socket.written(Kind::text);
        EXPECT_EQ(written.size(), 1u);
        if (!written.empty()) EXPECT_EQ(written.front().payload, frame_json(2));
      });
  EXPECT_EQ(logs_.messages("WARN"),
            std::vector<std::string>{"frame larger than the relay's message limit dropped"});
}

TEST_F(RelayTasksTest, FailedKeepalivePingEndsTheConnection) {
  RelayOptions options;
  options.keepalive_period = 50ms;
  run(options, [&](ScriptedConnection& socket, RelayConnection& connection) -> async::Task<void> {
    // Nothing is sent in this test, so the first write to fail is the keepalive ping, due after 50
    // ms.
    socket.fail_writes("Connection reset by peer");
    EXPECT_EQ(co_await receive_relay_frame(connection.receiver), std::nullopt);
    // One attempt and no retry: the first failed ping ends the connection, and the receiver above
    // gets nullopt.
    EXPECT_EQ(socket.written(Kind::ping).size(), 1u);
  });
  EXPECT_EQ(logs_.messages("WARN"),
            std::vector<std::string>{"relay keepalive ping failed: Connection reset by peer"});
}

}  // namespace
}  // namespace zembric::relay
