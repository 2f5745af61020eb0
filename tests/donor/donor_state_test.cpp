// The donor's shared state: its settings at start, the per-delegation tables
// the runner and the forwarders share, and the reply slots of forwarded calls.

#include "donor/donor_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "async/runtime.hpp"
#include "protocol/session_key_sealer.hpp"

namespace zembric::donor {
namespace {

util::Uuid id(std::uint8_t last) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = last;
  return util::Uuid(bytes);
}

SessionKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return std::make_shared<protocol::SessionKeySealer>(core::SessionKeyBytes(bytes));
}

protocol::McpServerEntry server(std::string name) {
  protocol::McpServerEntry entry;
  entry.name = std::move(name);
  return entry;
}

protocol::HookResultEnvelope blocked() {
  protocol::HookResultEnvelope reply;
  reply.decision = protocol::HookDecision::block;
  return reply;
}

TEST(DonorStateTest, InitialSettingsComeFromTheConfiguration) {
  core::DaemonConfig config;
  config.max_concurrent_tasks = 3;
  config.weekly_token_budget = 700000;
  config.quiet_hours_start = "22";
  config.excluded_categories = {"nsfw"};
  const auto state = new_donor_state(config);
  const auto settings = state->settings();
  EXPECT_EQ(settings.max_concurrent, 3);
  EXPECT_EQ(settings.daily_token_budget, std::optional<std::uint64_t>(700000));
  EXPECT_EQ(settings.quiet_hours_start, std::optional<std::string>("22"));
  EXPECT_EQ(settings.quiet_hours_end, std::nullopt);
  EXPECT_EQ(settings.content_categories_excluded, std::vector<std::string>{"nsfw"});

  config.weekly_token_budget.reset();
  EXPECT_EQ(new_donor_state(config)->settings().daily_token_budget, std::nullopt);
}

TEST(DonorStateTest, NewStateIsEmpty) {
  const auto state = new_donor_state(core::DaemonConfig{});
  EXPECT_EQ(state->tasks_in_flight(), 0);
  EXPECT_FALSE(state->paused());
  EXPECT_FALSE(state->relay_sender().has_value());
  EXPECT_EQ(state->session_key_count(), 0u);
  EXPECT_EQ(state->pending_tool_calls.size(), 0u);
  EXPECT_EQ(state->pending_hook_runs.size(), 0u);
  EXPECT_EQ(state->pending_permission_requests.size(), 0u);
  EXPECT_EQ(state->base_bundle_count(), 0u);
  EXPECT_EQ(state->resume_target_count(), 0u);
  EXPECT_TRUE(state->agent_sessions->agent_runners.empty());
  EXPECT_TRUE(state->agent_sessions->agent_inbound.empty());
  EXPECT_TRUE(state->mcp_catalog(id(1)).empty());
  EXPECT_TRUE(state->hook_catalog(id(1)).empty());
}

TEST(DonorStateTest, ARehandshakeReplacesTheKeyButNotWhatHoldersAlreadyHave) {
  const auto state = new_donor_state(core::DaemonConfig{});
  const auto first = key_of(1);
  EXPECT_FALSE(state->store_session_key(id(7), first));
  const auto held = state->session_key(id(7));
  EXPECT_TRUE(state->store_session_key(id(7), key_of(2)));
  EXPECT_EQ(held, first);
  EXPECT_NE(state->session_key(id(7)), first);
  EXPECT_EQ(state->session_key(id(8)), nullptr);
}

// A key whose task never came goes at a later handshake; one that a task
// claimed stays until the task ends, however long it runs.
TEST(DonorStateTest, OnlyAnUnclaimedKeyExpires) {
  auto now = std::chrono::steady_clock::time_point{};
  const auto state = std::make_shared<DonorState>(core::DaemonConfig{}, [&now] { return now; });
  state->store_session_key(id(1), key_of(1));
  state->store_session_key(id(2), key_of(2));
  EXPECT_EQ(state->claim_session_key(id(2)), state->session_key(id(2)));
  EXPECT_EQ(state->claim_session_key(id(3)), nullptr);

  now += kUnclaimedSessionKeyLifetime - std::chrono::seconds(1);
  state->store_session_key(id(3), key_of(3));
  EXPECT_NE(state->session_key(id(1)), nullptr);  // not yet

  now += std::chrono::seconds(1);
  state->store_session_key(id(4), key_of(4));
  EXPECT_EQ(state->session_key(id(1)), nullptr);
  EXPECT_NE(state->session_key(id(2)), nullptr);  // claimed
  EXPECT_NE(state->session_key(id(3)), nullptr);  // younger
  EXPECT_EQ(state->session_key_count(), 3u);

  state->end_delegation(id(2));
  EXPECT_EQ(state->session_key(id(2)), nullptr);
}

// A warm chat's turns are tasks of one delegation: the key outlives each
// task, idle between them, and goes when the service ends the delegation
// (with the model tool's session of it) or when it idled too long.
TEST(DonorStateTest, AKeyOutlivesItsTasksUntilTheDelegationEnds) {
  auto now = std::chrono::steady_clock::time_point{};
  const auto state = std::make_shared<DonorState>(core::DaemonConfig{}, [&now] { return now; });
  state->store_session_key(id(1), key_of(1));
  state->store_session_key(id(2), key_of(2));
  for (const auto delegation : {id(1), id(2)}) {
    EXPECT_NE(state->claim_session_key(delegation), nullptr);
    state->end_task(delegation);
    EXPECT_NE(state->session_key(delegation), nullptr);  // the next turn's
  }
  state->remember_cli_session(id(1), "tool-session");

  state->end_delegation(id(1));
  EXPECT_EQ(state->session_key(id(1)), nullptr);
  EXPECT_EQ(state->lookup_cli_session(id(1)), std::nullopt);

  // Idle since its task ended, and nobody said the delegation is over.
  now += kUnclaimedSessionKeyLifetime;
  state->store_session_key(id(3), key_of(3));
  EXPECT_EQ(state->session_key(id(2)), nullptr);
}

TEST(DonorStateTest, EndOfATaskDropsItsCatalogs) {
  const auto state = new_donor_state(core::DaemonConfig{});
  state->set_delegation_mcp_catalog(id(1), {server("files")});
  state->set_delegation_hook_catalog(id(1), {protocol::HookEntry{}});
  state->set_delegation_mcp_catalog(id(2), {server("db")});

  state->release_delegation_mcp_state(id(1));
  EXPECT_TRUE(state->mcp_catalog(id(1)).empty());
  EXPECT_EQ(state->hook_catalog(id(1)).size(), 1u);  // hooks go in their own step
  EXPECT_EQ(state->mcp_catalog(id(2)).size(), 1u);

  state->release_delegation_hooks(id(1));
  EXPECT_TRUE(state->hook_catalog(id(1)).empty());
}

// A session grant is the person's answer for the whole chat: it outlives
// each turn's task and goes with the delegation, whichever way that ends,
// and only that delegation's grants go.
TEST(DonorStateTest, SessionGrantsLastUntilTheirDelegationEnds) {
  struct Case {
    const char* name;
    std::function<void(DonorState&, std::chrono::steady_clock::time_point&)> end;
  };
  const std::vector<Case> cases{
      {"the service ends it", [](DonorState& state, auto&) { state.end_delegation(id(1)); }},
      {"its key lapses unheld",
       [](DonorState& state, auto& now) {
         now += kUnclaimedSessionKeyLifetime;
         state.store_session_key(id(9), key_of(9));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point{};
    const auto state = std::make_shared<DonorState>(core::DaemonConfig{}, [&now] { return now; });
    state->store_session_key(id(1), key_of(1));
    state->store_session_key(id(2), key_of(2));
    state->add_session_grant(id(1), "files", "read");
    state->add_session_grant(id(1), "git", "log");
    state->add_session_grant(id(2), "db", "query");
    // No key, no delegation to grant for: nothing is kept.
    state->add_session_grant(id(3), "files", "read");
    EXPECT_FALSE(state->has_session_grant(id(3), "files", "read"));

    // Each turn of the chat is a task of the delegation.
    for (int turn = 0; turn < 2; ++turn) {
      ASSERT_NE(state->claim_session_key(id(1)), nullptr);
      state->release_delegation_mcp_state(id(1));
      state->release_delegation_hooks(id(1));
      state->end_task(id(1));
      EXPECT_TRUE(state->has_session_grant(id(1), "files", "read"));
      EXPECT_TRUE(state->has_session_grant(id(1), "git", "log"));
      EXPECT_FALSE(state->has_session_grant(id(1), "files", "write"));
    }
    // The other delegation stays busy, so that only the first one lapses.
    ASSERT_NE(state->claim_session_key(id(2)), nullptr);

    c.end(*state, now);
    EXPECT_FALSE(state->has_session_grant(id(1), "files", "read"));
    EXPECT_FALSE(state->has_session_grant(id(1), "git", "log"));
    EXPECT_TRUE(state->has_session_grant(id(2), "db", "query"));
    EXPECT_EQ(state->holdings().session_grants, 1u);
    // A grant answered just after the end finds no delegation to keep it for.
    state->add_session_grant(id(1), "files", "read");
    EXPECT_FALSE(state->has_session_grant(id(1), "files", "read"));
  }
}

TEST(DonorStateTest, ResumeTargetsReplaceByIdAndStayBounded) {
  const auto state = new_donor_state(core::DaemonConfig{});
  cache_resume_target(*state, id(1), "first");
  cache_resume_target(*state, id(1), "second");
  EXPECT_EQ(state->lookup_cli_session(id(1)), std::optional<std::string>("second"));
  for (int i = 0; i < 300; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0xA0;
    bytes[14] = static_cast<std::uint8_t>(i >> 8);
    bytes[15] = static_cast<std::uint8_t>(i);
    cache_resume_target(*state, util::Uuid(bytes), "x");
  }
  EXPECT_EQ(state->resume_target_count(), runner::kMaxCliSessions);
}

TEST(DonorStateTest, APausedStatusSaysTasksAreStillAdmitted) {
  const auto state = new_donor_state(core::DaemonConfig{});
  state->in_flight->fetch_add(2);
  auto status = state->status("0.4.15");
  EXPECT_EQ(status.state, ipc::DaemonRunState::running);
  EXPECT_EQ(status.tasks_in_flight, 2);
  EXPECT_EQ(status.last_error, std::nullopt);

  state->set_paused(true);
  status = state->status("0.4.15");
  EXPECT_EQ(status.state, ipc::DaemonRunState::paused);
  EXPECT_EQ(status.tasks_in_flight, 2);
  ASSERT_TRUE(status.last_error.has_value());
  EXPECT_NE(status.last_error->find("still admitted"), std::string::npos);
}

class PendingCallTableTest : public ::testing::Test {
 protected:
  void run(std::function<async::Task<void>()> body) { runtime_.block_on(std::move(body)); }
  async::Runtime runtime_;
  PendingCallTable<protocol::HookResultEnvelope> table_;
  const util::Uuid delegation_ = id(100);
};

TEST_F(PendingCallTableTest, AReplyReachesTheWaiterOfItsCallId) {
  auto slot = table_.register_call(id(1), delegation_);
  EXPECT_TRUE(table_.contains(id(1)));
  auto taken = table_.take(id(1), delegation_).slot;
  ASSERT_EQ(taken, slot);
  EXPECT_FALSE(table_.contains(id(1)));
  EXPECT_EQ(table_.take(id(1), delegation_).slot, nullptr);
  EXPECT_TRUE(taken->deliver(blocked()));
  EXPECT_FALSE(taken->deliver(protocol::HookResultEnvelope{}));
  run([&]() -> async::Task<void> {
    const auto reply = co_await slot->wait();
    EXPECT_TRUE(reply.has_value());
    if (reply) EXPECT_EQ(reply->decision, protocol::HookDecision::block);
  });
}

TEST_F(PendingCallTableTest, AClosedOrDisplacedSlotEndsItsWaitWithoutAReply) {
  auto closed = table_.register_call(id(1), delegation_);
  table_.take(id(1), delegation_).slot->close();
  auto displaced = table_.register_call(id(2), delegation_);
  auto current = table_.register_call(id(2), delegation_);
  EXPECT_TRUE(displaced->completed());
  EXPECT_FALSE(current->completed());
  run([&]() -> async::Task<void> {
    EXPECT_FALSE((co_await closed->wait()).has_value());
    EXPECT_FALSE((co_await displaced->wait()).has_value());
  });
}

TEST_F(PendingCallTableTest, AWaitLosingToATimeOutLeavesTheEntryToItsOwner) {
  auto slot = table_.register_call(id(3), delegation_);
  run([&]() -> async::Task<void> {
    using namespace async::asio::experimental::awaitable_operators;
    async::asio::steady_timer timer(co_await async::asio::this_coro::executor,
                                    std::chrono::milliseconds(1));
    const auto outcome = co_await (slot->wait() || timer.async_wait(async::asio::use_awaitable));
    EXPECT_EQ(outcome.index(), 1u);
  });
  EXPECT_TRUE(table_.contains(id(3)));
  table_.remove(id(3));
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(PendingCallTableTest, ASlotIsTakenOnlyForItsOwnDelegationAndGoesWithIt) {
  using Match = PendingCallTable<protocol::HookResultEnvelope>::Match;
  auto mine = table_.register_call(id(4), delegation_);
  auto theirs = table_.register_call(id(5), id(101));
  EXPECT_EQ(table_.take(id(4), id(101)).match, Match::other_delegation);
  EXPECT_EQ(table_.take(id(6), delegation_).match, Match::no_entry);
  EXPECT_TRUE(table_.contains(id(4)));
  EXPECT_FALSE(mine->completed());

  EXPECT_EQ(table_.drop_delegation(delegation_), 1u);
  EXPECT_TRUE(mine->completed());
  EXPECT_FALSE(theirs->completed());
  EXPECT_EQ(table_.size(), 1u);
  run([&]() -> async::Task<void> { EXPECT_FALSE((co_await mine->wait()).has_value()); });
}

}  // namespace
}  // namespace zembric::donor
