// The context confirmation gate: which stances ask, what an answer, no
// answer or a changed shape does, and that the project's filters apply to
// whatever ships.

#include "user/context_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "async/task_group.hpp"
#include "context/context_prefs.hpp"
#include "context/context_shape.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::user {
namespace {

using context::ContextStance;
using namespace std::chrono_literals;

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

  test::ScopedEnv xdg_{"XDG_RUNTIME_DIR", std::nullopt};
  async::Runtime runtime_;
  test::LogCapture logs_;
  std::shared_ptr<UserDaemonState> state_ =
      std::make_shared<UserDaemonState>("http://x", runtime_.executor());
  test::ManualClock clock_;
  std::filesystem::path project_ = home() / "project";
  protocol::ContextBundle bundle_;
};

TEST_F(ContextGateTest, StancesAnswersAndSilence) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto shape = context::compute_shape_hash(bundle_);
    set_prefs(c.stance, c.shape_approved ? std::optional(shape)
                                         : std::optional<std::string>(std::string(64, '0')));
    auto bundle = bundle_;
    std::string failure;
    std::optional<ipc::PendingContextConfirm> asked;
    runtime_.block_on([&]() -> async::Task<void> {
      co_await async::with_task_group(
          co_await async::asio::this_coro::executor,
          [&](async::TaskGroup& group) -> async::Task<void> {
            auto gate = [&]() -> async::Task<void> {
              try {
                co_await gate_context_bundle(*state_, util::Uuid::v4(), project_, bundle, clock_);
              } catch (const util::Error& e) {
                failure = e.what();
              }
            };
            group.spawn(gate());
            asked = co_await wait_for_oldest(state_->pending_context_confirms,
                                             state_->context_confirm_notify, c.asks ? 10000ms : 0ms,
                                             *async::steady_clock());
            if (asked && c.answer != Answer::none) {
              auto entry = state_->pending_context_confirms.take(asked->confirm_id);
              if (entry) {
                entry->decision_sender.send(c.answer == Answer::approve ? ContextDecision::approve
                                            : c.answer == Answer::approve_once
                                                ? ContextDecision::approve_once
                                                : ContextDecision::reject);
              }
            } else if (asked) {
              // Nobody answers: the 5 s pass on the gate's clock.
              co_await clock_.wait_for_sleeper_past(clock_.now());
              clock_.advance(kContextConfirmWait);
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
    EXPECT_EQ(failure.empty(), c.ships) << failure;
    if (c.ships) {
      EXPECT_TRUE(bundle.conversation_history.empty());  // the project's filter
      EXPECT_EQ(bundle.system_instructions.claude_md, "notes");
    } else {
      EXPECT_TRUE(failure.starts_with("context-bundle confirmation rejected for project '"));
    }
    const auto prefs = context::load_context_prefs();
    EXPECT_EQ(context::is_shape_approved(prefs, context::project_key_for_path(project_),
                                         context::compute_shape_hash(bundle_)),
              c.approval_stored);
    EXPECT_EQ(state_->pending_context_confirms.size(), 0u);
  }
}

}  // namespace
}  // namespace zembric::user
