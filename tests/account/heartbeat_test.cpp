/*
 * Runs the heartbeat loop, and the publisher that pairs it with the donor's IPC server, against a
 * scripted service. Each beat's body is recorded and answered from a queue; once the queue is
 * empty the answer is an eviction, which ends the loop. The sleep seam records the requested wait
 * and returns at once, so an hour of beats would take no real time. A hook can run inside a wait,
 * which is how the later tests call the socket or make the loop fail in the middle of a run.
 */
#include "account/heartbeat.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "device_login_fixture.hpp"
#include "ipc/client.hpp"
#include "platform/local_stream_socket.hpp"

namespace zembric::account {
namespace {

using namespace std::chrono_literals;
using test::StandinResponse;

constexpr std::string_view kProfile = "0b5a3c1e-2f4d-4e6a-9b8c-7d6e5f4a3b2c";

// The extra text is placed right before the closing brace, so it has to begin with a comma. The
// doubled braces are how fmt writes a literal one.
std::string accepted(std::uint64_t next, std::string extra = "") {
  return fmt::format(R"({{"profileId":"{}","lastHeartbeatAt":"t","snapshotsRecorded":1,)"
                     R"("nextHeartbeatSeconds":{}{}}})",
                     kProfile, next, extra);
}

// Carries settings on purpose: the limit of 9 must not show up in the donor's state after an
// eviction.
StandinResponse evicted() {
  return StandinResponse::json(200,
                               accepted(5, R"(,"evicted":true,"settings":)"
                                           R"({"maxConcurrentTotal":9,"excludedCategories":[]})"));
}

// The donor's status answer, for the race against the IPC server.
class DonorHandlerDouble : public ipc::IpcHandler {
 public:
  // The version is the one value the socket test looks for in the reply; the other handlers return
  // empty results.
  async::Task<ipc::DaemonStatus> status() const override {
    ipc::DaemonStatus status;
    status.version = "0.4.15";
    co_return status;
  }
  async::Task<void> pause() const override { co_return; }
  async::Task<void> resume() const override { co_return; }
  async::Task<std::vector<ipc::RecentTask>> recent_tasks() const override {
    co_return std::vector<ipc::RecentTask>{};
  }
  async::Task<ipc::DaemonSettings> settings_get() const override {
    co_return ipc::DaemonSettings{};
  }
  async::Task<void> settings_set(ipc::DaemonSettings) const override { co_return; }
};

// The donor's state as the heartbeat sees it.
class DonorStateDouble : public DonorStateView {
 public:
  std::uint8_t tasks_in_flight() const override { return in_flight; }
  // The change runs while the mutex is held, so it must not call back into this object: std::mutex
  // is not recursive.
  void update_settings(const std::function<void(ipc::DaemonSettings&)>& change) override {
    const std::lock_guard lock(mutex_);
    change(settings_);
  }
  // Returns a copy made under the lock, so the caller can read it while a beat updates the
  // original.
  ipc::DaemonSettings settings() const {
    const std::lock_guard lock(mutex_);
    return settings_;
  }

  // Atomic because tasks_in_flight reads it without the mutex. The 2 is the count the first test
  // expects to find in the capacity entry.
  std::atomic<std::uint8_t> in_flight{2};

 private:
  mutable std::mutex mutex_;
  ipc::DaemonSettings settings_;
};

class HeartbeatTest : public AccountServiceTest {
 protected:
  void SetUp() override {
    // The handler gets its own share of the script and does not depend on the fixture object
    // staying alive.
    auto state = script_;
    service.on("POST", "/api/donor/heartbeat", [state](const test::StandinRequest& request) {
      const std::lock_guard lock(state->mutex);
      state->bodies.push_back(request.body);
      // Every run therefore ends by itself: a test lists only the answers before the eviction, and
      // sees one beat more than it scripted.
      if (state->answers.empty()) return evicted();
      auto answer = state->answers.front();
      state->answers.pop_front();
      return answer;
    });
  }

  HeartbeatPublisher publisher(std::vector<std::string> served = {}) {
    HeartbeatSeams seams;
    auto state = script_;
    seams.sleep = [state](std::chrono::seconds wait) -> async::Task<void> {
      std::function<async::Task<void>()> during;
      {
        const std::lock_guard lock(state->mutex);
        state->waits.push_back(wait);
        // The hook is copied under the lock and awaited after the lock is released. Holding the
        // mutex while suspended could block the service's handler, which takes the same one.
        during = state->during_wait;
      }
      if (during) co_await during();
    };
    // Fixed, so that the advertised models do not depend on what is installed on the machine.
    seams.installed_clis = std::vector<std::string>{"claude"};
    return new_heartbeat_publisher(
        HeartbeatOptions{.session = ServiceSession(base_url(), fixed_token("access-0")),
                         .donor = donor,
                         .served_models = std::move(served),
                         .max_concurrent = 4,
                         .plan_type = std::string("claude_max"),
                         .capacity = registry,
                         .tos_version = "1.0",
                         .seams = std::move(seams)});
  }

  // Replaces whatever is still queued; to be called before the beats start.
  void script(std::vector<StandinResponse> answers) {
    script_->answers.assign(answers.begin(), answers.end());
  }
  // This and bodies() read without the mutex, so they belong after the run has ended.
  std::vector<std::chrono::seconds> waits() const { return script_->waits; }
  std::vector<std::string> bodies() const { return script_->bodies; }

  struct Script {
    std::mutex mutex;
    std::deque<StandinResponse> answers;
    std::vector<std::chrono::seconds> waits;
    std::vector<std::string> bodies;
    // Awaited in each wait if set. An exception from it reaches the loop as if the sleep itself
    // had failed.
    std::function<async::Task<void>()> during_wait;
  };
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<DonorStateDouble> donor = std::make_shared<DonorStateDouble>();
  std::shared_ptr<CapacityRegistry> registry =
      open_capacity_registry(home() / "capacity", std::string("claude_max"));
};

TEST_F(HeartbeatTest, DelaysFollowTheAnswersUntilEviction) {
  // The first answer asks for 0 s and is raised to 10, the second asks for 11 and is kept, and the
  // third beat meets the eviction. That makes three bodies but only two waits, and the loop
  // returns without an error.
  script({StandinResponse::json(200, accepted(0)), StandinResponse::json(200, accepted(11))});
  auto beats = publisher();
  ASSERT_EQ(failure_of_void([&] { return run_heartbeat_loop(beats); }), nullptr);
  EXPECT_EQ(waits(), (std::vector<std::chrono::seconds>{10s, 11s}));
  ASSERT_EQ(bodies().size(), 3u);
  // The settings of the evicting answer are not applied.
  EXPECT_EQ(donor->settings().max_concurrent, 0);

  // The ordered variant keeps the keys as they were sent; plain nlohmann::json would sort them and
  // hide a wrong order.
  const auto body = nlohmann::ordered_json::parse(bodies()[0]);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "concurrentInUseTotal", "capacity", "clientVersion",
                                      "uptimeSeconds", "planType", "installedClis", "instanceId",
                                      "instanceStartedAtEpochMs"}));
  EXPECT_EQ(body["status"], "WORKING");
  // The publisher was given no served models, so this entry comes from a default list.
  EXPECT_EQ(body["capacity"][0]["model"], "claude-sonnet-4-6");
  EXPECT_EQ(body["capacity"][0]["concurrentInUse"], 2);
  // The length of a UUID in its usual text form, 32 hex digits and 4 hyphens.
  EXPECT_EQ(body["instanceId"].get<std::string>().size(), 36u);
  ASSERT_EQ(service.requests().front().header("Authorization"), "Bearer access-0");
}

TEST_F(HeartbeatTest, StaleTermsReEnrolAndFailuresWaitAMinute) {
  // Three beats that bring no usable answer: stale terms, a refused token, and a success status
  // without a body. None of them ends the loop; each is followed by the same 60 s wait, and the
  // fourth beat is evicted.
  script({StandinResponse::text(400, "tos stale"), StandinResponse::text(401, "no"),
          StandinResponse::json(204, "")});
  auto beats = publisher();
  ASSERT_EQ(failure_of_void([&] { return run_heartbeat_loop(beats); }), nullptr);
  EXPECT_EQ(waits(), (std::vector<std::chrono::seconds>{60s, 60s, 60s}));
  std::size_t donor_enrolments = 0;
  for (const auto& request : service.requests()) {
    if (request.path == "/api/donor/enrol") {
      ++donor_enrolments;
      EXPECT_EQ(request.body, R"({"tosVersion":"1.0"})");
    }
  }
  // The terms are accepted again once, for the 400; the 401 and the empty answer lead to no
  // further enrolment.
  EXPECT_EQ(donor_enrolments, 1u);
}

TEST_F(HeartbeatTest, SettingsFromTheAnswerAreApplied) {
  // Set beforehand to tell the two treatments of a missing member apart: the answer names neither
  // value, yet the daily budget is cleared while the end of the quiet hours stays "7".
  donor->update_settings([](ipc::DaemonSettings& settings) {
    settings.daily_token_budget = 500;
    settings.quiet_hours_end = "7";
  });
  script({StandinResponse::json(
      200,
      accepted(30, R"(,"settings":{"maxConcurrentTotal":3,"excludedCategories":["adult"],)"
                   R"("quietHoursStart":-1,"servedModels":["claude-opus-4","gemini-2.5-pro"]})"))});
  auto beats = publisher({"claude-sonnet-4-6"});
  ASSERT_EQ(failure_of_void([&] { return run_heartbeat_loop(beats); }), nullptr);
  EXPECT_EQ(donor->settings().max_concurrent, 3);
  EXPECT_EQ(donor->settings().content_categories_excluded, std::vector<std::string>{"adult"});
  EXPECT_EQ(donor->settings().quiet_hours_start, "-1");
  EXPECT_EQ(donor->settings().quiet_hours_end, "7");
  EXPECT_EQ(donor->settings().daily_token_budget, std::nullopt);
  // The publisher's list itself is replaced, so the model given at the start is gone.
  EXPECT_EQ(*beats.served_models, (std::vector<std::string>{"claude-opus-4", "gemini-2.5-pro"}));
  // The second beat advertises the new list; gemini has no installed CLI.
  const auto second = nlohmann::json::parse(bodies().at(1));
  ASSERT_EQ(second["capacity"].size(), 1u);
  EXPECT_EQ(second["capacity"][0]["model"], "claude-opus-4");
  // Still the limit from the publisher's options; the 3 from the answer went into the donor's
  // settings only.
  EXPECT_EQ(second["capacity"][0]["maxConcurrent"], 4);
}

TEST_F(HeartbeatTest, DonorSocketAnswersWhileBeatsRunAndEvictionEndsTheRun) {
  test::TempDir sockets;
  const std::string socket_path = (sockets.path() / "zembric-helper-donor.sock").string();
  // Shared between the test and the hook, which fills it from inside the publisher's run.
  auto status = std::make_shared<std::optional<nlohmann::json>>();
  // The call is made while the beat loop sits in its wait, so a reply shows that the server is
  // being run alongside the loop and not after it.
  script_->during_wait = [socket_path, status]() -> async::Task<void> {
    *status =
        co_await ipc::call_daemon_ipc(socket_path, ipc::ServingMode::donor, "status", nullptr);
  };
  // One accepted answer gives one wait for the hook; the next beat is evicted, and that has to end
  // the server too and finish without an error.
  script({StandinResponse::json(200, accepted(10))});
  ASSERT_EQ(failure_of_void([&] {
              return run_heartbeat_publisher(publisher(), socket_path,
                                             std::make_shared<DonorHandlerDouble>());
            }),
            nullptr);
  // Checked before the next line dereferences the optional.
  ASSERT_TRUE(*status);
  EXPECT_EQ((**status).at("result").at("version"), "0.4.15") << (*status)->dump();
}

// A donor pipe that another daemon holds ends the publisher with the server's
// error, although its beats would go on.
TEST_F(HeartbeatTest, APipeThatCannotBeServedEndsThePublisher) {
  test::TempDir sockets;
  const std::string socket_path = (sockets.path() / "zembric-helper-donor.sock").string();
  // Takes the instance lock for this path as another daemon would. The handle has to stay alive
  // until the publisher has given up.
  const auto held = platform::try_lock_instance(socket_path);
  ASSERT_TRUE(held.has_value());
  // A failed beat does not end the loop, so the error checked below has to come from the server.
  script({StandinResponse::json(500, "{}"), StandinResponse::json(500, "{}")});
  const auto failure = failure_of_void([&] {
    return run_heartbeat_publisher(publisher(), socket_path,
                                   std::make_shared<DonorHandlerDouble>());
  });
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(util::error_chain(failure).front(), "IPC server exited");
  // Searched in the whole chain, because the depth at which this cause sits is not part of the
  // check.
  EXPECT_NE(util::error_chain_text(failure).find("creating named pipe"), std::string::npos)
      << util::error_chain_text(failure);
}

// A beat loop that fails ends the publisher under its own name.
TEST_F(HeartbeatTest, AFailingBeatLoopEndsThePublisher) {
  test::TempDir sockets;
  const std::string socket_path = (sockets.path() / "zembric-helper-donor.sock").string();
  script_->during_wait = []() -> async::Task<void> {
    throw util::Error("clock stopped");
    // Not reached, but it makes the lambda a coroutine. The exception is then raised when the task
    // is awaited, inside the wait, and not while the hook is being called.
    co_return;
  };
  // The accepted answer is needed to bring the loop to its first wait, where the hook throws.
  script({StandinResponse::json(200, accepted(10))});
  const auto failure = failure_of_void([&] {
    return run_heartbeat_publisher(publisher(), socket_path,
                                   std::make_shared<DonorHandlerDouble>());
  });
  ASSERT_NE(failure, nullptr);
  // The whole chain is compared: the publisher adds its own name in front and keeps the original
  // message as the cause.
  EXPECT_EQ(util::error_chain_text(failure), "heartbeat publisher exited: clock stopped");
}

}  // namespace
}  // namespace zembric::account
