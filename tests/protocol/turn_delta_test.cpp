// Building deltas turn by turn on the sending side and applying them to the
// one base on the receiving side.

#include "protocol/turn_delta.hpp"

#include <gtest/gtest.h>

#include "json/io.hpp"
#include "printing.hpp"
#include "record_cases.hpp"

namespace zembric::protocol {
namespace {

HistoryMessage message(std::string role, std::string content) {
  return {std::move(role), std::move(content), std::nullopt, std::nullopt};
}

McpServerEntry server(std::string name, std::vector<std::string> tools = {}) {
  McpServerEntry entry{std::move(name), "stdio", {}, false};
  for (auto& tool : tools) entry.tools.push_back({std::move(tool), nlohmann::json::object(), {}});
  return entry;
}

HookEntry hook(const char* id, std::string matcher = "*") {
  return {util::Uuid::parse(id), "PreToolUse", std::move(matcher), std::nullopt, 5000};
}

const char* const kHookA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const char* const kHookB = "f0e1d2c3-b4a5-4968-8776-655443322110";
const util::Timestamp kMergeTime = util::parse_rfc3339("2025-06-01T00:00:00.25Z");

// A chat session whose base holds two messages, one server and one hook.
class TurnDeltaChainTest : public ::testing::Test {
 protected:
  TurnDeltaChainTest() {
    base.bundle_version = "1.0";
    base.created_at = util::parse_rfc3339("2025-05-01T10:00:00Z");
    base.client = {"cli-chat", "0.4.15", "chat-1"};
    base.conversation_history = {message("user", "one"), message("assistant", "two")};
    base.mcp_catalog = {server("fs", {"read"})};
    base.hook_catalog = {hook(kHookA)};
    chain = start_turn_delta_chain(base);
  }

  // This turn's bundle as the builder would collect it: the base's state plus
  // whatever the test changes.
  ContextBundle turn() const {
    auto bundle = base;
    bundle.session_id.reset();
    return bundle;
  }

  ContextBundle apply(const TurnDelta& delta) const {
    // The delta travels as JSON inside the envelope.
    return apply_turn_delta(base, json::read_text<TurnDelta>(json::write_text(delta)), kMergeTime);
  }

  ContextBundle base;
  TurnDeltaChain chain;
};

TEST_F(TurnDeltaChainTest, FirstTurnGivesTheBaseASessionIdBeforeHashing) {
  ASSERT_TRUE(base.session_id);
  EXPECT_EQ(base.session_id->version(), 4);
  EXPECT_EQ(chain.session_id, *base.session_id);
  EXPECT_EQ(chain.base_bundle_sha256, context_bundle_sha256(base));
}

TEST_F(TurnDeltaChainTest, UnchangedTurnSendsNoMessagesAndNoPatches) {
  auto bundle = turn();
  // Other tools, another matcher, another order: the names and ids are the same.
  bundle.mcp_catalog = {server("fs", {"read", "write"})};
  bundle.hook_catalog = {hook(kHookA, "Bash")};
  const auto delta = next_turn_delta(chain, bundle);
  EXPECT_EQ(delta.turn_number, 1u);
  EXPECT_EQ(delta.session_id, chain.session_id);
  EXPECT_EQ(delta.base_bundle_sha256, chain.base_bundle_sha256);
  EXPECT_EQ(json::write_text(delta), R"({"session_id":")" + chain.session_id.to_string() +
                                         R"(","base_bundle_sha256":")" + chain.base_bundle_sha256 +
                                         R"(","turn_number":1,"new_messages":[]})");
  const auto merged = apply(delta);
  EXPECT_EQ(merged.conversation_history, base.conversation_history);
  EXPECT_EQ(merged.mcp_catalog, base.mcp_catalog);
  EXPECT_EQ(merged.created_at, kMergeTime);
}

TEST_F(TurnDeltaChainTest, NewMessagesAreSentOnceInConversationOrder) {
  auto bundle = turn();
  bundle.conversation_history.push_back(message("user", "three"));
  bundle.conversation_history.push_back(message("user", "three"));
  auto with_time = message("user", "three");
  with_time.ts = kMergeTime;  // another member value: another message
  bundle.conversation_history.push_back(with_time);
  const auto first = next_turn_delta(chain, bundle);
  EXPECT_EQ(first.new_messages, (std::vector{message("user", "three"), with_time}));

  bundle.conversation_history.push_back(message("assistant", "four"));
  const auto second = next_turn_delta(chain, bundle);
  EXPECT_EQ(second.turn_number, 2u);
  EXPECT_EQ(second.new_messages, std::vector{message("assistant", "four")});
  // Applied to the same base, not to the first turn's result.
  auto expected = base.conversation_history;
  expected.push_back(message("assistant", "four"));
  EXPECT_EQ(apply(second).conversation_history, expected);
}

// Every delta is applied to the base, whatever the turns before it sent: a
// turn's merge must hold that turn's servers and hooks, so a patch goes out
// whenever their names differ from the base's, and only then.
TEST_F(TurnDeltaChainTest, EveryMergeHoldsTheTurnsCatalogs) {
  struct Turn {
    const char* name;
    std::vector<McpServerEntry> servers;
    std::vector<HookEntry> hooks;
    bool mcp_patch;
    bool hook_patch;
  };
  const auto fs = server("fs", {"read"});
  const auto web = server("web");
  const std::vector<Turn> turns{
      {"a server added", {fs, web}, {hook(kHookA)}, true, false},
      {"the added server kept", {web, fs}, {hook(kHookA)}, true, false},
      {"the hook removed", {fs, web}, {}, true, true},
      {"the hook still removed", {fs, web}, {}, true, true},
      {"another hook", {fs}, {hook(kHookB)}, false, true},
      // Other tools and another matcher under the base's names: nothing to
      // patch, the base's entries stand.
      {"the base's names again",
       {server("fs", {"read", "write"})},
       {hook(kHookA, "Bash")},
       false,
       false},
      {"the server removed", {}, {hook(kHookA)}, true, false},
  };
  for (const auto& t : turns) {
    SCOPED_TRACE(t.name);
    auto bundle = turn();
    bundle.mcp_catalog = t.servers;
    bundle.hook_catalog = t.hooks;
    const auto delta = next_turn_delta(chain, bundle);
    EXPECT_EQ(delta.mcp_catalog_patch, t.mcp_patch ? std::optional(t.servers) : std::nullopt);
    EXPECT_EQ(delta.hook_catalog_patch, t.hook_patch ? std::optional(t.hooks) : std::nullopt);
    const auto merged = apply(delta);
    EXPECT_EQ(merged.mcp_catalog, t.mcp_patch ? t.servers : base.mcp_catalog);
    EXPECT_EQ(merged.hook_catalog, t.hook_patch ? t.hooks : base.hook_catalog);
    // What the sender takes the receiver to hold.
    EXPECT_EQ(delta_mcp_catalog(chain, delta), merged.mcp_catalog);
    EXPECT_EQ(delta_hook_catalog(chain, delta), merged.hook_catalog);
  }
}

TEST_F(TurnDeltaChainTest, TurnNumberStaysAtItsLargestValue) {
  chain.turn_counter = 4294967294u;
  EXPECT_EQ(next_turn_delta(chain, turn()).turn_number, 4294967295u);
  EXPECT_EQ(next_turn_delta(chain, turn()).turn_number, 4294967295u);
}

TEST_F(TurnDeltaChainTest, MergeKeepsEveryOtherMemberOfTheBase) {
  auto bundle = turn();
  bundle.client.kind = "changed";
  bundle.workdir.root = "/elsewhere";
  auto delta = next_turn_delta(chain, bundle);
  delta.session_id = util::Uuid::v4();  // not used by the merge
  auto expected = base;
  expected.created_at = kMergeTime;
  EXPECT_EQ(apply(delta), expected);
}

TEST_F(TurnDeltaChainTest, HashMismatchNamesBothHashes) {
  auto delta = next_turn_delta(chain, turn());
  for (auto& c : delta.base_bundle_sha256) c = static_cast<char>(std::toupper(c));
  try {
    apply_turn_delta(base, delta);
    FAIL() << "applied";
  } catch (const util::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cached base sha256 mismatch (cached=" + chain.base_bundle_sha256 +
                  ", delta expects=" + delta.base_bundle_sha256 + ")");
  }
}

TEST(TurnDeltaReadingTest, PatchNullAndAbsentKeepTheCatalog) {
  const std::string head =
      R"({"session_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","base_bundle_sha256":"ab","turn_number":3)";
  EXPECT_EQ(json::read_text<TurnDelta>(head + R"(,"mcp_catalog_patch":null})").mcp_catalog_patch,
            std::nullopt);
  EXPECT_EQ(json::read_text<TurnDelta>(head + "}").hook_catalog_patch, std::nullopt);
  EXPECT_EQ(json::read_text<TurnDelta>(head + R"(,"mcp_catalog_patch":[]})").mcp_catalog_patch,
            std::vector<McpServerEntry>{});
  for (const char* number : {"-1", "1.5", "4294967296"}) {
    const auto failure = test::rewrite<TurnDelta>(
        R"({"session_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","base_bundle_sha256":"ab","turn_number":)" +
        std::string(number) + "}");
    EXPECT_TRUE(failure.starts_with("invalid ")) << number << ": " << failure;
  }
  EXPECT_EQ(test::rewrite<TurnDelta>(R"({"session_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})"),
            "missing field `base_bundle_sha256`");
}

}  // namespace
}  // namespace zembric::protocol
