// Task admission: the concurrency limit of the configuration, the capacity
// reservation of the model family's tracker, the answers on the relay, and
// the runner started for an accepted task.

#include "donor/admission.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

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

// Hands task assignments to admission over a scripted relay and checks the answers sent, the
// runners started and the tokens reserved and settled. The fixture's configuration, donor state
// and capacity registry are shared by the test body, admission and the runners. A test's executor
// stands in for the real work, so it can hold a task, record what it was given or report made-up
// usage. The runners are joined before the helpers return, so checks placed after them see the
// final state.
protocol::TaskAssignment assignment(std::uint8_t id, std::optional<std::string> backend = {},
                                    std::string model = "claude-sonnet-4-6") {
  protocol::TaskAssignment task;
  task.task_id = uuid(id);
  task.agent_id = uuid(id, 0xA0);
  task.model = std::move(model);
  task.backend_kind = std::move(backend);
  return task;
}

// Suspends instead of blocking, so the runners and the relay writer can make progress while a test
// polls.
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
      // Admission starts its runners in this group through the spawner, so they can outlive the
      // call that admitted them and still be joined here.
      async::TaskGroup runners(co_await async::asio::this_coro::executor);
      // The context holds a pointer to config_, so a body can change the configuration between two
      // assignments and the next admission sees it.
      AdmissionContext context{.config = &config_,
                               .state = state_,
                               .capacity = capacity_,
                               .access_token = "token",
                               .sender = sender,
                               .runners = runners.spawner(),
                               .executor = executor,
                               .report_reconnect_wait = std::chrono::milliseconds(0)};
      co_await body(context);
      // Must come before the join: a runner still waiting on release_ would otherwise keep join
      // from returning.
      release_.set();
      co_await runners.join();
    });
  }

  // The same with runners that wait until `release_` is set.
  void admit(std::function<async::Task<void>(AdmissionContext&)> body) {
    // Holding the runners keeps their tasks in flight, so a body can observe the concurrency limit
    // at a known count.
    with_admission(
        [this](const runner::AssignedTask& task) -> async::Task<runner::TaskRunOutcome> {
          // Noted before the wait, so a task counts as started even while it is held.
          started_.push_back(task.assignment.task_id);
          co_await release_.wait();
          co_return runner::TaskRunOutcome{};
        },
        std::move(body));
  }

  // Turns the frames sent so far into short texts, in the order sent, and skips frames that are
  // neither an acceptance nor a rejection. A UUID prints as 36 characters, so substr(30) keeps the
  // last six: task 1 reads \"accepted 000001\".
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
  // Built from config_ as it stands by default: member initialisers run before the constructor
  // body sets the limit to 2. config_ has to stay declared above it, since members are initialised
  // in order of declaration.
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
    // The third assignment is refused on the spot and not queued, so the count stays at the limit
    // of two.
    EXPECT_EQ(state_->tasks_in_flight(), 2);
    release_.set();
    while (state_->tasks_in_flight() != 0) co_await pause_briefly();
    // Makes the next runner wait again. With the event still set, task 4 could end before the
    // count of one is checked.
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
  // The runners have been joined by now, so task 4 has given back its slot as well.
  EXPECT_EQ(state_->tasks_in_flight(), 0);
}

TEST_F(AdmissionTest, NoConcurrencyRefusesEverythingWhateverTheLiveSettingsSay) {
  // Zero admits no task; it does not mean unlimited. The live setting of 5 below must not override
  // it.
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
  // 2 to the power of 60 tokens is far more than the tracker has left, so the reservation has to
  // fail.
  config_.per_task_token_cap = std::uint64_t{1} << 60;
  const auto tracker = account::capacity_tracker_for_model(*capacity_, "claude-sonnet-4-6");
  const auto before = account::capacity_available_tokens(*tracker);
  admit([&](AdmissionContext& context) -> async::Task<void> {
    co_await admit_task_assignment(assignment(1), context);
  });
  ASSERT_TRUE(wait_for_frames(1));
  EXPECT_THAT(answers(), ::testing::ElementsAre("rejected 000001 insufficient_capacity"));
  // A refused reservation must not hold back even a part of the tokens, nor occupy a slot.
  EXPECT_EQ(account::capacity_available_tokens(*tracker), before);
  EXPECT_EQ(state_->tasks_in_flight(), 0);
  EXPECT_TRUE(logs_.contains("WARN", "rejecting task: insufficient token capacity"));
}

TEST_F(AdmissionTest, APausedDonorStillAdmitsAndSaysSo) {
  // The flag changes what is logged, not the decision: the assignment is accepted as usual.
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
  // Stored under uuid(1), which is also the task_id of assignment(1). The second assignment finds
  // no key under its own id and runs with a null session.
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
  // Each task reserves the full cap for itself; the two do not share one reservation.
  EXPECT_EQ(reserved, (std::vector<std::uint64_t>{50000, 50000}));
}

// The model and tool are chosen once, at admission, by the assignment's
// cli_binary and the donor's served model; backend_kind plays no part. The
// runner runs that choice and settles on the tracker that holds the
// reservation, so only that tracker ends down by what the task used.
TEST_F(AdmissionTest, TheChoiceMadeAtAdmissionIsRunAndSettledWhereItWasReserved) {
  using runner::ModelTool;
  // The first three members go into the assignment and `served` is the donor's configured model.
  // The last three are the expected tool, the model run and the family whose tracker pays.
  struct Case {
    std::optional<std::string> backend;
    std::optional<std::string> cli;
    std::string model;
    std::string served;
    ModelTool tool;
    std::string run_model;
    std::string tracker;
  };
  // An exact \"claude\" or \"gemini\" in `cli` selects that tool and keeps the assigned model.
  // With no `cli`, the served model decides both tool and model. \"Claude\" with a capital is not
  // recognised, so that row falls back to the served \"gemini\" although a Claude model was asked
  // for.
  const std::vector<Case> cases{
      {"claude", std::nullopt, "gemini-2.5-pro", "claude-sonnet-4-6", ModelTool::claude,
       "claude-sonnet-4-6", "claude"},
      {"gemini", std::nullopt, "gemini-2.5-flash", "claude-sonnet-4-6", ModelTool::claude,
       "claude-sonnet-4-6", "claude"},
      {std::nullopt, "gemini", "gemini-2.5-flash", "claude-sonnet-4-6", ModelTool::gemini,
       "gemini-2.5-flash", "gemini"},
      {"gemini", "gemini", "gemini-2.5-flash", "claude-sonnet-4-6", ModelTool::gemini,
       "gemini-2.5-flash", "gemini"},
      {"claude", "Claude", "claude-opus-4-8", "gemini", ModelTool::gemini, "gemini", "gemini"},
      {std::nullopt, std::nullopt, "claude-opus-4-8", "gemini-2.5-pro", ModelTool::gemini,
       "gemini-2.5-pro", "gemini"},
      {"", "claude", "claude-opus-4-8", "gemini-2.5-pro", ModelTool::claude, "claude-opus-4-8",
       "claude"},
      // The named tool wins over the model's name; the tokens follow the model.
      {std::nullopt, "claude", "gemini-2.5-pro", "claude-sonnet-4-6", ModelTool::claude,
       "gemini-2.5-pro", "gemini"},
  };
  // Reported by the executor as 200 prompt and 100 completion tokens, so settling has to count
  // both.
  constexpr std::uint64_t kUsed = 300;
  // Takes the available tokens of all families, so comparing two snapshots also shows that the
  // other trackers were left alone.
  const auto available = [&] {
    std::map<std::string, std::uint64_t> out;
    for (const auto& [family, tracker] : capacity_->trackers) {
      out[family] = account::capacity_available_tokens(*tracker);
    }
    return out;
  };
  std::map<util::Uuid, runner::ModelSelection> ran;
  // The pointers are compared for identity only; capacity_ keeps the trackers alive.
  std::map<util::Uuid, const account::CapacityTracker*> settles_on;
  with_admission(
      [&](const runner::AssignedTask& task) -> async::Task<runner::TaskRunOutcome> {
        ran[task.assignment.task_id] = task.choice;
        settles_on[task.assignment.task_id] = task.tracker.get();
        co_return runner::TaskRunOutcome{.prompt_tokens = 200, .completion_tokens = kUsed - 200};
      },
      [&](AdmissionContext& context) -> async::Task<void> {
        for (std::uint8_t i = 0; i < cases.size(); ++i) {
          const auto& c = cases[i];
          const auto id = uuid(i + 1);
          config_.donor_model = c.served;
          // Taken before admission, so a match afterwards means that the unused part of the
          // reservation came back. With the default reserve of 10000 and 300 used, 9700 must be
          // returned.
          auto expected = available();
          expected[c.tracker] -= kUsed;
          auto task = assignment(i + 1, c.backend, c.model);
          task.cli_binary = c.cli;
          co_await admit_task_assignment(std::move(task), context);
          while (state_->tasks_in_flight() != 0) co_await pause_briefly();
          const auto trace =
              fmt::format("case {}: backend {}, cli {}, model {}, served {}", i,
                          c.backend.value_or("-"), c.cli.value_or("-"), c.model, c.served);
          // EXPECT and not ASSERT, because ASSERT expands to a plain return, which a coroutine
          // does not allow. The check also comes before ran[id], which would add an empty entry
          // for a task that never ran.
          EXPECT_TRUE(ran.contains(id)) << trace;
          EXPECT_EQ(ran[id].tool, c.tool) << trace;
          EXPECT_EQ(ran[id].model, c.run_model) << trace;
          EXPECT_EQ(settles_on[id], capacity_->trackers.at(c.tracker).get()) << trace;
          EXPECT_EQ(available(), expected) << trace;
        }
      });
}

TEST(AdmissionRulesTest, TheReserveIsTheCapOrTheDefault) {
  // Without a cap the reserve is 10000. A cap replaces that figure and is not limited by it, as
  // 50000 shows.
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
        // From here on socket writes fail, but the channel closes only once the writer has tried
        // one, which the first drain frame makes it do.
        socket_->fail_writes("gone");
        // The writer ends at its first failed write; later sends find it closed.
        co_await relay::send_frame_to_relay(context.sender,
                                            protocol::Frame(protocol::ControlMessage::drain));
        // The writer runs on its own, so the moment of closing is not known. Sending goes on until
        // a send fails, and only then is the task admitted, so its acceptance surely meets a
        // closed channel.
        while (true) {
          // capture returns the failure as a value, so the expected error ends the loop instead of
          // leaving the body.
          auto sent = co_await async::capture(relay::send_frame_to_relay(
              context.sender, protocol::Frame(protocol::ControlMessage::drain)));
          if (!sent) break;
          co_await pause_briefly();
        }
        co_await admit_task_assignment(assignment(1), context);
      });
  // The failed acceptance is logged and the task runs anyway. Its slot must still be given back at
  // the end, or it would count against the limit for good.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(logs_.contains("WARN", "failed to send TaskAccepted"));
  EXPECT_EQ(state_->tasks_in_flight(), 0);
}

}  // namespace
}  // namespace zembric::donor
