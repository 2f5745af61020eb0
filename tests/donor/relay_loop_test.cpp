// The relay loop's waits between connections, on a clock the test moves: a
// relay that drops every connection at once is retried with a doubling
// back-off even while every token refresh succeeds, and only a connection
// that stayed up starts the back-off again from one second.

#include "donor/relay_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/auth_error.hpp"
#include "async/task_group.hpp"
#include "donor/donor_fixture.hpp"
#include "support/manual_clock.hpp"
#include "util/error.hpp"

namespace zembric::donor {
namespace {

using namespace std::chrono_literals;
using testing::DonorTest;

// Drives run_donor_relay_loop with its token, refresh and connection steps replaced by functions,
// so no network is involved and the waits alone are measured. gaps() stamps the clock at each
// token request, with which an attempt begins, and moves time forward once the loop is asleep. The
// expected seconds are therefore exact and do not depend on how long the test takes to run.
// seams_that() supplies a token and a refresh that succeed, and a test replaces the one it wants
// to fail.
class RelayLoopTest : public DonorTest {
 protected:
  // Runs the loop until `attempts` connections (or token resolutions) have
  // been made, moving the clock to each wake-up; returns the seconds between
  // consecutive attempts.
  std::vector<std::int64_t> gaps(DonorLoopSeams seams, std::size_t attempts) {
    std::vector<std::chrono::steady_clock::time_point> at;
    auto record = [&] { at.push_back(clock_->now()); };
    // Keeps the test's own token function, which the wrapper calls after taking the time. Stamping
    // first makes a failed token resolution count as an attempt as well.
    auto token = seams.access_token;
    seams.access_token = [record, token](
                             std::string base,
                             std::optional<std::string> fixed) -> async::Task<std::string> {
      record();
      co_return co_await token(std::move(base), std::move(fixed));
    };
    run([&]() -> async::Task<void> {
      co_await async::with_task_group(co_await async::asio::this_coro::executor,
                                      [&](async::TaskGroup& tasks) -> async::Task<void> {
                                        tasks.spawn(run_donor_relay_loop(
                                            DonorRelayLoop{.relay_url = "ws://127.0.0.1:9/ws/donor",
                                                           .config = {},
                                                           .device_key = {},
                                                           .state = state_,
                                                           .capacity = {},
                                                           .handlers = {},
                                                           .tasks = tasks.spawner(),
                                                           .executor = {},
                                                           .clock = clock_,
                                                           .relay_options = {},
                                                           .seams = seams}));
                                        for (;;) {
                                          // Waits until something sleeps with a deadline still
                                          // ahead, so the clock does not move while the loop is
                                          // working. Checking the count after this wait lets the
                                          // last attempt run through to its sleep before the group
                                          // is cancelled.
                                          co_await clock_->wait_for_sleeper_past(clock_->now());
                                          if (at.size() >= attempts) break;
                                          // Jumps exactly to the next wake-up: with the clock 3 s
                                          // in and a wait of 4 s, it moves to 7 s.
                                          clock_->advance(*clock_->next_deadline() - clock_->now());
                                        }
                                        // The loop reconnects without end, so the task group could
                                        // not finish without this.
                                        tasks.cancel();
                                      });
    });
    std::vector<std::int64_t> out;
    // Starts at the second stamp, so 10 attempts give 9 gaps and a single one gives none.
    for (std::size_t i = 1; i < at.size(); ++i) {
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(at[i] - at[i - 1]).count());
    }
    return out;
  }

  DonorLoopSeams seams_that(std::function<async::Task<void>(DonorConnection)> connection) {
    DonorLoopSeams seams;
    seams.access_token = [](std::string, std::optional<std::string>) -> async::Task<std::string> {
      co_return "token";
    };
    seams.force_refresh = [this](std::string) -> async::Task<std::string> {
      ++refreshes_;
      co_return "fresh";
    };
    seams.connection = std::move(connection);
    return seams;
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<DonorState> state_ = new_donor_state(core::DaemonConfig{});
  int refreshes_ = 0;
};

TEST_F(RelayLoopTest, ConnectionsDroppedAtOnceBackOffDespiteSuccessfulRefreshes) {
  auto seams = seams_that([this](DonorConnection connection) -> async::Task<void> {
    *connection.connected_at = clock_->now();
    throw util::Error("relay disconnected");
    // Not reached, but it makes the lambda a coroutine, so the error comes out when the task is
    // awaited and not at the call itself.
    co_return;
  });
  EXPECT_THAT(gaps(seams, 10), ::testing::ElementsAre(1, 2, 4, 8, 16, 32, 60, 60, 60));
  // At least one refresh per gap; whether the tenth attempt has had its own by the time the loop
  // is stopped is left open.
  EXPECT_GE(refreshes_, 9);
  EXPECT_TRUE(logs_.contains("WARN", "relay loop disconnected — retrying with backoff"));
}

TEST_F(RelayLoopTest, AConnectionThatStayedUpStartsTheBackOffAgain) {
  int connection = 0;
  auto seams = seams_that([&](DonorConnection c) -> async::Task<void> {
    *c.connected_at = clock_->now();
    // The fifth gap is these 120 s plus a fresh wait of 1 s, 121 in all. Had the back-off gone on
    // doubling, it would be 120 + 16 = 136.
    if (++connection == 5) {
      // Up for two minutes before the relay goes.
      co_await clock_->sleep_until(clock_->now() + 120s);
    }
    throw util::Error("relay disconnected");
  });
  // Attempts 1..4 fail at once (1, 2, 4, 8 s apart); the fifth stays up 120 s
  // and ends; then the waits start at 1 s again.
  EXPECT_THAT(gaps(seams, 8), ::testing::ElementsAre(1, 2, 4, 8, 121, 2, 4));
}

TEST_F(RelayLoopTest, TokenFailuresBackOffWithoutARefresh) {
  // Not reached in this test, since the token step fails before a connection is tried.
  DonorLoopSeams seams = seams_that([](DonorConnection) -> async::Task<void> { co_return; });
  seams.access_token = [](std::string, std::optional<std::string>) -> async::Task<std::string> {
    throw util::Error("no access token available — run `zembric-daemon login`");
    co_return "";
  };
  EXPECT_THAT(gaps(seams, 9), ::testing::ElementsAre(1, 2, 4, 8, 16, 32, 60, 60));
  EXPECT_EQ(refreshes_, 0);
  EXPECT_TRUE(logs_.contains("WARN", "relay: token resolution failed — retrying with backoff"));
}

TEST_F(RelayLoopTest, ARevokedRefreshIsLoggedAndTheLoopGoesOn) {
  auto seams = seams_that([this](DonorConnection c) -> async::Task<void> {
    *c.connected_at = clock_->now();
    // Returning without an error still counts as an ended connection: the waits double here just
    // as they do after a failure.
    co_return;
  });
  seams.force_refresh = [](std::string) -> async::Task<std::string> {
    throw account::AuthError::invalid_grant();
    co_return "";
  };
  EXPECT_THAT(gaps(seams, 4), ::testing::ElementsAre(1, 2, 4));
  EXPECT_TRUE(logs_.contains("INFO", "relay loop exited cleanly — sleeping before reconnect"));
  EXPECT_TRUE(logs_.contains(
      "WARN", "refresh family revoked — run `zembric-daemon login` to re-authenticate"));
}

}  // namespace
}  // namespace zembric::donor
