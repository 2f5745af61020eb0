// The context confirmation gate: which stances ask, what an answer, no
// answer or a changed shape does, that only a question some client can see
// is waited for, and that the project's filters apply to whatever ships.

#include "user/context_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/event.hpp"
#include "async/task_group.hpp"
#include "context/context_prefs.hpp"
#include "context/context_shape.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"
#include "user/pending_answers.hpp"
#include "util/error.hpp"

namespace zembric::user {
namespace {

using context::ContextStance;
using namespace std::chrono_literals;
using namespace async::asio::experimental::awaitable_operators;

enum class Answer { none, approve, approve_once, reject };

struct GateCase {
  const char* name;
  ContextStance stance;
  bool shape_approved;  // the project's approved shape is this bundle's
  Answer answer;
  // Expected:
  bool asks;
  bool drift;
  bool ships;
  bool approval_stored;  // the shape is approved afterwards
};

const GateCase kCases[] = {
    // auto_approve: an approved shape ships silently; a changed one asks.
    {"auto approved", ContextStance::auto_approve, true, Answer::none, false, false, true, true},
    {"auto changed, approve", ContextStance::auto_approve, false, Answer::approve, true, true, true,
     true},
    {"auto changed, no answer", ContextStance::auto_approve, false, Answer::none, true, true, true,
     false},
    {"auto changed, reject", ContextStance::auto_approve, false, Answer::reject, true, true, false,
     false},
    // prompt: always asks.
    {"prompt approved, once", ContextStance::prompt, true, Answer::approve_once, true, false, true,
     true},
    {"prompt new, once", ContextStance::prompt, false, Answer::approve_once, true, false, true,
     false},
    {"prompt new, no answer", ContextStance::prompt, false, Answer::none, true, false, true, false},
    {"prompt new, reject", ContextStance::prompt, false, Answer::reject, true, false, false, false},
    // strict: an approved shape ships; anything else needs a yes in time.
    {"strict approved", ContextStance::strict, true, Answer::none, false, false, true, true},
    {"strict changed, approve", ContextStance::strict, false, Answer::approve, true, false, true,
     true},
    {"strict changed, no answer", ContextStance::strict, false, Answer::none, true, false, false,
     false},
};

class ContextGateTest : public test::TempHomeTest {
 protected:
  ContextGateTest() {
    bundle_.workdir.project_name = "project";
    bundle_.system_instructions.claude_md = "notes";
    bundle_.conversation_history.push_back(
        {.role = "user", .content = "hi", .tool_calls = {}, .ts = {}});
    bundle_.mcp_catalog.push_back(
        {.name = "files", .transport = "stdio", .tools = {{}, {}}, .allowed_by_default = false});
    std::filesystem::create_directories(project_);
  }

  void set_prefs(ContextStance stance, std::optional<std::string> approved_shape) {
    context::update_context_prefs([&](context::ContextPrefs& prefs) {
      auto& entry = prefs.projects[context::project_key_for_path(project_)];
      entry.stance = stance;
      entry.filters.include_history = false;
      entry.approved_shape_hash = approved_shape;
    });
  }

  // Each case has its own: a client's last look must not carry over.
  std::shared_ptr<UserDaemonState> fresh_state() {
    return std::make_shared<UserDaemonState>("http://x", runtime_.executor());
  }

  // The gate's error text; empty when the bundle may go.
  async::Task<std::string> gate_failure(UserDaemonState& state, protocol::ContextBundle& bundle) {
    try {
      co_await gate_context_bundle(state, util::Uuid::v4(), project_, bundle, clock_);
    } catch (const util::Error& e) {
      co_return e.what();
    }
    co_return std::string();
  }
  // A gate run under a client's long poll of context.next_pending.
  struct PolledGate {
    std::string failure;
    std::optional<ipc::PendingContextConfirm> asked;
    async::Event polled;
    async::Event gated;
  };
  // Spawns the poll, and the gate once the poll waits; returns when the poll
  // was offered a question or the gate ended without asking.
  async::Task<void> gate_under_poll(async::TaskGroup& group, UserDaemonState& state,
                                    protocol::ContextBundle& bundle, PolledGate& run) {
    group.spawn(
        [](UserDaemonState& state, test::ManualClock& clock, PolledGate& run) -> async::Task<void> {
          run.asked = co_await next_pending_context_confirm(state, clock, 10000);
          run.polled.set();
        }(state, clock_, run));
    co_await clock_.wait_for_sleeper_past(clock_.now());
    group.spawn([](ContextGateTest& test, UserDaemonState& state, protocol::ContextBundle& bundle,
                   PolledGate& run) -> async::Task<void> {
      run.failure = co_await test.gate_failure(state, bundle);
      run.gated.set();
    }(*this, state, bundle, run));
    co_await (run.polled.wait() || run.gated.wait());
  }

  void expect_outcome(const protocol::ContextBundle& bundle, const std::string& failure, bool ships,
                      bool approval_stored) {
    EXPECT_EQ(failure.empty(), ships) << failure;
    if (ships) {
      EXPECT_TRUE(bundle.conversation_history.empty());  // the project's filter
      EXPECT_EQ(bundle.system_instructions.claude_md, "notes");
    } else {
      EXPECT_TRUE(failure.starts_with("context-bundle confirmation rejected for project '"))
          << failure;
    }
    const auto prefs = context::load_context_prefs();
    EXPECT_EQ(context::is_shape_approved(prefs, context::project_key_for_path(project_),
                                         context::compute_shape_hash(bundle_)),
              approval_stored);
  }

  test::ScopedEnv xdg_{"XDG_RUNTIME_DIR", std::nullopt};
  async::Runtime runtime_;
  test::LogCapture logs_;
  test::ManualClock clock_;
  std::filesystem::path project_ = home() / "project";
  protocol::ContextBundle bundle_;
};

ContextDecision decision_of(Answer answer) {
  return answer == Answer::approve        ? ContextDecision::approve
         : answer == Answer::approve_once ? ContextDecision::approve_once
                                          : ContextDecision::reject;
}

// With a client's long poll of context.next_pending waiting.
TEST_F(ContextGateTest, StancesAnswersAndSilence) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto state = fresh_state();
    const auto shape = context::compute_shape_hash(bundle_);
    set_prefs(c.stance, c.shape_approved ? std::optional(shape)
                                         : std::optional<std::string>(std::string(64, '0')));
    auto bundle = bundle_;
    PolledGate run;
    auto& asked = run.asked;
    runtime_.block_on([&]() -> async::Task<void> {
      co_await async::with_task_group(
          co_await async::asio::this_coro::executor,
          [&](async::TaskGroup& group) -> async::Task<void> {
            co_await gate_under_poll(group, *state, bundle, run);
            if (asked && c.answer != Answer::none) {
              auto entry = state->pending_context_confirms.take(asked->confirm_id);
              if (entry) entry->decision_sender.send(decision_of(c.answer));
            } else if (asked) {
              // Nobody answers: the 5 s pass on the gate's clock.
              co_await clock_.wait_for_sleeper_past(clock_.now());
              clock_.advance(kContextConfirmWait);
            } else {
              // Nothing was asked: the poll's own time runs out.
              clock_.advance(10s);
            }
            co_await group.join();
          });
    });
    EXPECT_EQ(asked.has_value(), c.asks);
    if (asked) {
      EXPECT_EQ(asked->drift_from_previous, c.drift);
      EXPECT_EQ(asked->counts.at("history_messages"), 1);  // before the filters
      EXPECT_EQ(asked->counts.at("mcp_tools_total"), 2);
    }
    expect_outcome(bundle, run.failure, c.ships, c.approval_stored);
    EXPECT_EQ(state->pending_context_confirms.size(), 0u);
  }
}

// A question nobody can see is not waited for: the silent outcome applies at
// once. A client counts as watching for 10 s after its last look.
TEST_F(ContextGateTest, OnlyAQuestionSomeoneCanSeeIsWaitedFor) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> looked_ago;  // none: no client ever looked
    ContextStance stance;
    bool asks;  // when it asks, the test approves
    bool ships;
  };
  const Case cases[] = {
      {"nobody, prompt", std::nullopt, ContextStance::prompt, false, true},
      {"nobody, auto changed", std::nullopt, ContextStance::auto_approve, false, true},
      {"nobody, strict", std::nullopt, ContextStance::strict, false, false},
      {"9 s ago, prompt", 9s, ContextStance::prompt, true, true},
      {"9 s ago, strict", 9s, ContextStance::strict, true, true},
      {"11 s ago, prompt", 11s, ContextStance::prompt, false, true},
      {"11 s ago, strict", 11s, ContextStance::strict, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = fresh_state();
    set_prefs(c.stance, std::string(64, '0'));
    auto bundle = bundle_;
    std::string failure;
    std::optional<ipc::PendingContextConfirm> asked;
    async::Event gated;
    runtime_.block_on([&]() -> async::Task<void> {
      if (c.looked_ago) {
        (void)co_await next_pending_context_confirm(*state, clock_, 0);
        clock_.advance(*c.looked_ago);
      }
      co_await async::with_task_group(
          co_await async::asio::this_coro::executor,
          [&](async::TaskGroup& group) -> async::Task<void> {
            auto gate = [&]() -> async::Task<void> {
              failure = co_await gate_failure(*state, bundle);
              gated.set();
            };
            group.spawn(gate());
            // Bounded on the machine's clock: the gate's own clock never moves
            // here, so a gate that waited for nobody would never finish.
            auto first =
                co_await (gated.wait() || wait_for_oldest(state->pending_context_confirms,
                                                          state->context_confirm_notify, 30000ms,
                                                          *async::steady_clock()));
            if (first.index() == 1) {
              asked = std::get<1>(first);
              if (asked) {
                auto entry = state->pending_context_confirms.take(asked->confirm_id);
                if (entry) entry->decision_sender.send(ContextDecision::approve);
              }
            }
            co_await group.join();
          });
    });
    EXPECT_EQ(asked.has_value(), c.asks);
    expect_outcome(bundle, failure, c.ships, c.asks);
    EXPECT_EQ(state->pending_context_confirms.size(), 0u);
  }
}

// A question a client took and shows waits for its person however long,
// and that client's end is the person's no; the client hears how it ended.
TEST_F(ContextGateTest, ATakenQuestionWaitsForItsPersonOrItsClientsEnd) {
  struct Case {
    const char* name;
    std::optional<ContextDecision> answer;  // none: the client goes away
    bool ships;
    bool approval_stored;
    std::optional<ipc::QuestionOutcome> told;  // to the client that took it
  };
  const Case cases[] = {
      {"approved after a minute", ContextDecision::approve, true, true,
       ipc::QuestionOutcome{"approve", "answered"}},
      {"rejected after a minute", ContextDecision::reject, false, false,
       ipc::QuestionOutcome{"reject", "answered"}},
      {"the client goes after a minute", std::nullopt, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = fresh_state();
    set_prefs(ContextStance::prompt, std::string(64, '0'));
    auto bundle = bundle_;
    PolledGate run;
    auto& asked = run.asked;
    std::optional<ipc::QuestionOutcome> told;
    async::Event client_gone;
    runtime_.block_on([&]() -> async::Task<void> {
      const auto executor = co_await async::asio::this_coro::executor;
      co_await async::with_task_group(executor, [&](async::TaskGroup& group) -> async::Task<void> {
        auto take = [&]() -> async::Task<void> {
          auto ended =
              co_await (take_context_confirm(*state, {asked->confirm_id}) || client_gone.wait());
          if (ended.index() == 0) told = std::get<0>(ended);
        };
        co_await gate_under_poll(group, *state, bundle, run);
        EXPECT_TRUE(asked.has_value());
        if (!asked) co_return;
        group.spawn(take());
        // Long past the wait of a question nobody took, on the gate's clock.
        co_await clock_.wait_for_sleeper_past(clock_.now() + 1s);
        clock_.advance(60s);
        // Everything runs on this one thread: a few turns of its loop let
        // the woken gate act.
        for (int turn = 0; turn < 20; ++turn) {
          co_await async::asio::post(executor, async::asio::use_awaitable);
        }
        EXPECT_FALSE(run.gated.is_set());
        EXPECT_EQ(state->pending_context_confirms.size(), 1u);
        // Taken, the question is offered to no other client.
        EXPECT_EQ(co_await next_pending_context_confirm(*state, clock_, 0), std::nullopt);
        if (c.answer) {
          auto entry = state->pending_context_confirms.take(asked->confirm_id);
          if (entry) entry->decision_sender.send(*c.answer);
        } else {
          client_gone.set();
        }
        co_await group.join();
      });
    });
    EXPECT_EQ(told, c.told);
    expect_outcome(bundle, run.failure, c.ships, c.approval_stored);
    EXPECT_EQ(state->pending_context_confirms.size(), 0u);
  }
}

}  // namespace
}  // namespace zembric::user
