#include "user/turn_base_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembric::user {
namespace {

using protocol::ContextBundle;
using protocol::HistoryMessage;

ContextBundle bundle_with(std::vector<std::string> contents) {
  ContextBundle bundle;
  bundle.bundle_version = "1";
  for (auto& content : contents) {
    bundle.conversation_history.push_back(HistoryMessage{
        .role = "user", .content = content, .tool_calls = std::nullopt, .ts = std::nullopt});
  }
  return bundle;
}

std::vector<std::string> contents_of(const std::vector<HistoryMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) out.push_back(message.content);
  return out;
}

TEST(TurnBaseCache, ABaseIsRememberedOnlyOnceItsEnvelopeWasPosted) {
  TurnBaseCache cache;
  const auto unposted = cache.plan("s", bundle_with({"a"}));
  ASSERT_TRUE(unposted.bundle);
  EXPECT_FALSE(cache.entry("s"));
  auto posted = cache.plan("s", bundle_with({"a"}));
  ASSERT_TRUE(posted.bundle && posted.bundle->session_id);
  EXPECT_NE(posted.bundle->session_id, unposted.bundle->session_id);
  const ContextBundle base = *posted.bundle;
  cache.commit("s", std::move(posted));

  // Planned but not posted twice: the second plan still names turn 1 and the
  // same new message, and the donor rebuilds the turn from the base it holds.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto plan = cache.plan("s", bundle_with({"a", "b"}));
    ASSERT_TRUE(plan.delta);
    EXPECT_FALSE(plan.bundle);
    EXPECT_EQ(plan.delta->turn_number, 1u);
    EXPECT_EQ(plan.delta->session_id, *base.session_id);
    EXPECT_EQ(contents_of(plan.delta->new_messages), std::vector<std::string>{"b"});
    const auto rebuilt = protocol::apply_turn_delta(base, *plan.delta);
    EXPECT_EQ(contents_of(rebuilt.conversation_history), (std::vector<std::string>{"a", "b"}));
  }
  cache.commit("s", cache.plan("s", bundle_with({"a", "b"})));
  const auto next = cache.plan("s", bundle_with({"a", "b", "c"}));
  ASSERT_TRUE(next.delta);
  EXPECT_EQ(next.delta->turn_number, 2u);
  EXPECT_EQ(contents_of(next.delta->new_messages), std::vector<std::string>{"c"});
}

TEST(TurnBaseCache, ADeltaPlannedAgainstAnEntryThatMovedOnIsDropped) {
  TurnBaseCache cache;
  cache.commit("s", cache.plan("s", bundle_with({"a"})));
  auto first = cache.plan("s", bundle_with({"a", "b"}));
  auto second = cache.plan("s", bundle_with({"a", "c"}));
  cache.commit("s", std::move(first));
  cache.commit("s", std::move(second));
  EXPECT_EQ(cache.entry("s")->turn_counter, 1u);
  // "c" was never remembered as sent, so it goes out again.
  const auto next = cache.plan("s", bundle_with({"a", "b", "c"}));
  EXPECT_EQ(contents_of(next.delta->new_messages), std::vector<std::string>{"c"});

  // A delta planned before an eviction does not bring the entry back.
  auto stale = cache.plan("s", bundle_with({"a", "d"}));
  cache.evict("s");
  cache.commit("s", std::move(stale));
  EXPECT_FALSE(cache.entry("s"));
  EXPECT_TRUE(cache.plan("s", bundle_with({"a"})).bundle);
}

TEST(TurnBaseCache, TheLeastRecentlyUsedSessionGoesWhenFull) {
  TurnBaseCache cache(2);
  cache.commit("a", cache.plan("a", bundle_with({"1"})));
  cache.commit("b", cache.plan("b", bundle_with({"1"})));
  cache.commit("a", cache.plan("a", bundle_with({"1", "2"})));  // a used after b
  cache.commit("c", cache.plan("c", bundle_with({"1"})));
  EXPECT_TRUE(cache.entry("a"));
  EXPECT_FALSE(cache.entry("b"));
  EXPECT_TRUE(cache.entry("c"));
  EXPECT_TRUE(cache.plan("b", bundle_with({"1"})).bundle);
}

}  // namespace
}  // namespace zembric::user
