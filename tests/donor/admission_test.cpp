// Task admission: the concurrency limit of the configuration, the capacity
// reservation of the model family's tracker, the answers on the relay, and
// the runner started for an accepted task.

#include "donor/admission.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/event.hpp"
#include "async/outcome.hpp"
#include "async/task_group.hpp"
#include "donor/donor_fixture.hpp"
#include "protocol/session_key_sealer.hpp"
#include "support/async_sleep.hpp"

namespace zembric::donor {
namespace {

using testing::DonorTest;
using testing::uuid;

protocol::TaskAssignment assignment(std::uint8_t id, std::optional<std::string> backend = {},
                                    std::string model = "claude-sonnet-4-6") {
  protocol::TaskAssignment task;
  task.task_id = uuid(id);
  task.agent_id = uuid(id, 0xA0);
  task.model = std::move(model);
  task.backend_kind = std::move(backend);
  return task;
}

async::Task<void> pause_briefly() {
  return test::sleep_for(std::chrono::milliseconds(5));
}

class AdmissionTest : public DonorTest {
 protected:
  AdmissionTest() {
    config_.max_concurrent_tasks = 2;
    config_.relay_url = "http://127.0.0.1:9";
  }

  // Runs `body` with admission wired to a scripted relay and `executor`
  // running each accepted task; returns once every runner has ended.
  void with_admission(runner::TaskExecutor executor,
                      std::function<async::Task<void>(AdmissionContext&)> body) {
    with_relay([&](relay::RelaySender& sender) -> async::Task<void> {
      async::TaskGroup runners(co_await async::asio::this_coro::executor);
      AdmissionContext context{.config = &config_,
                               .state = state_,
                               .capacity = capacity_,
                               .access_token = "token",
                               .sender = sender,
                               .runners = runners.spawner(),
                               .executor = executor,
                               .report_reconnect_wait = std::chrono::milliseconds(0)};
      co_await body(context);
      release_.set();
      co_await runners.join();
    });
  }

  // The same with runners that wait until `release_` is set.
  void admit(std::function<async::Task<void>(AdmissionContext&)> body) {
    with_admission(
        [this](const runner::AssignedTask& task) -> async::Task<runner::TaskRunOutcome> {
          started_.push_back(task.assignment.task_id);
          co_await release_.wait();
          co_return runner::TaskRunOutcome{};
        },
        std::move(body));
  }

  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    for (const auto& frame : sent()) {
      if (const auto* ack = std::get_if<protocol::TaskAck>(&frame.payload())) {
        out.push_back("accepted " + ack->task_id.to_string().substr(30));
      } else if (const auto* no = std::get_if<protocol::TaskRejection>(&frame.payload())) {
        out.push_back("rejected " + no->task_id.to_string().substr(30) + " " + no->reason);
      }
    }
    return out;
  }

  core::DaemonConfig config_;
  std::shared_ptr<DonorState> state_ = new_donor_state(config_);
  std::shared_ptr<account::CapacityRegistry> capacity_ = open_capacity();
  async::Event release_;
  std::vector<util::Uuid> started_;
};

TEST_F(AdmissionTest, TheThirdTaskIsRefusedUntilARunnerEnds) {
  admit([&](AdmissionContext& context) -> async::Task<void> {
    co_await admit_task_assignment(assignment(1), context);
    co_await admit_task_assignment(assignment(2), context);
    co_await admit_task_assignment(assignment(3), context);
    EXPECT_EQ(state_->tasks_in_flight(), 2);
    release_.set();
    while (state_->tasks_in_flight() != 0) co_await pause_briefly();
    release_.reset();
    co_await admit_task_assignment(assignment(4), context);
    EXPECT_EQ(state_->tasks_in_flight(), 1);
  });
  ASSERT_TRUE(wait_for_frames(4));
  EXPECT_THAT(answers(),
              ::testing::ElementsAre("accepted 000001", "accepted 000002",
                                     "rejected 000003 max_concurrency", "accepted 000004"));
  EXPECT_EQ(started_, (std::vector<util::Uuid>{uuid(1), uuid(2), uuid(4)}));
  EXPECT_TRUE(logs_.contains("WARN", "rejecting task: at max concurrency (2)"));
  EXPECT_EQ(state_->tasks_in_flight(), 0);
}

TEST_F(AdmissionTest, NoConcurrencyRefusesEverythingWhateverTheLiveSettingsSay) {
  config_.max_concurrent_tasks = 0;
  state_->update_settings([](ipc::DaemonSettings& settings) { settings.max_concurrent = 5; });
  admit([&](AdmissionContext& context) -> async::Task<void> {
    co_await admit_task_assignment(assignment(1), context);
  });
  ASSERT_TRUE(wait_for_frames(1));
  EXPECT_THAT(answers(), ::testing::ElementsAre("rejected 000001 max_concurrency"));
  EXPECT_TRUE(started_.empty());
}

TEST_F(AdmissionTest, ACapAboveTheRemainingBudgetIsRefusedAndNothingIsReserved) {
  config_.per_task_token_cap = std::uint64_t{1} << 60;
  const auto tracker = account::capacity_tracker_for_model(*capacity_, "claude-sonnet-4-6");
  const auto before = account::capacity_available_tokens(*tracker);
  admit([&](AdmissionContext& context) -> async::Task<void> {
    co_await admit_task_assignment(assignment(1), context);
  });
  ASSERT_TRUE(wait_for_frames(1));
  EXPECT_THAT(answers(), ::testing::ElementsAre("rejected 000001 insufficient_capacity"));
  EXPECT_EQ(account::capacity_available_tokens(*tracker), before);
  EXPECT_EQ(state_->tasks_in_flight(), 0);
  EXPECT_TRUE(logs_.contains("WARN", "rejecting task: insufficient token capacity"));
}

TEST_F(AdmissionTest, APausedDonorStillAdmitsAndSaysSo) {
  state_->set_paused(true);
  admit([&](AdmissionContext& context) -> async::Task<void> {
    co_await admit_task_assignment(assignment(1), context);
  });
  ASSERT_TRUE(wait_for_frames(1));
  EXPECT_THAT(answers(), ::testing::ElementsAre("accepted 000001"));
  EXPECT_TRUE(logs_.contains("INFO", "donor is paused, but pausing does not stop admission"));
}

TEST_F(AdmissionTest, TheRunnerGetsTheKeyOfItsDelegationAndTheReservation) {
  config_.per_task_token_cap = 50000;
  std::array<std::uint8_t, 32> key{};
  state_->store_session_key(
      uuid(1), std::make_shared<protocol::SessionKeySealer>(core::SessionKeyBytes(key)));
  std::vector<bool> had_key;
  std::vector<std::uint64_t> reserved;
  with_admission(
      [&](const runner::AssignedTask& task) -> async::Task<runner::TaskRunOutcome> {
        had_key.push_back(task.session != nullptr);
        reserved.push_back(task.reserved_tokens);
        co_return runner::TaskRunOutcome{};
      },
      [&](AdmissionContext& context) -> async::Task<void> {
        co_await admit_task_assignment(assignment(1), context);
        co_await admit_task_assignment(assignment(2), context);
      });
  EXPECT_EQ(had_key, (std::vector<bool>{true, false}));
  EXPECT_EQ(reserved, (std::vector<std::uint64_t>{50000, 50000}));
}

TEST(AdmissionRulesTest, TheTrackerFollowsTheBackendKindOnlyWhenItIsExact) {
  struct Case {
    std::optional<std::string> backend;
    std::string model;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"gemini", "gemini-2.5-flash", "gemini-2.5-flash"},
      {"claude", "claude-opus-4-8", "claude-opus-4-8"},
      {std::nullopt, "gemini-2.5-flash", "claude-sonnet-4-6"},
      {"Claude", "claude-opus-4-8", "claude-sonnet-4-6"},
      {"", "gemini-2.5-pro", "claude-sonnet-4-6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admission_model_id(assignment(1, c.backend, c.model), "claude-sonnet-4-6"),
              c.expected)
        << c.backend.value_or("(none)");
  }
  core::DaemonConfig config;
  EXPECT_EQ(admission_reserve(config), 10000u);
  config.per_task_token_cap = 50000;
  EXPECT_EQ(admission_reserve(config), 50000u);
}

TEST_F(AdmissionTest, AClosedChannelStillStartsTheAcceptedTask) {
  bool ran = false;
  with_admission(
      [&](const runner::AssignedTask&) -> async::Task<runner::TaskRunOutcome> {
        ran = true;
        co_return runner::TaskRunOutcome{};
      },
      [&](AdmissionContext& context) -> async::Task<void> {
        socket_->fail_writes("gone");
        // The writer ends at its first failed write; later sends find it closed.
        co_await relay::send_frame_to_relay(context.sender,
                                            protocol::Frame(protocol::ControlMessage::drain));
        while (true) {
          auto sent = co_await async::capture(relay::send_frame_to_relay(
              context.sender, protocol::Frame(protocol::ControlMessage::drain)));
          if (!sent) break;
          co_await pause_briefly();
        }
        co_await admit_task_assignment(assignment(1), context);
      });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(logs_.contains("WARN", "failed to send TaskAccepted"));
  EXPECT_EQ(state_->tasks_in_flight(), 0);
}

}  // namespace
}  // namespace zembric::donor
