// Which PreToolUse hooks a tool call is offered to, and the catalog
// text the agent reads for a proxy tool.

#include <gtest/gtest.h>

#include "mcp/bridge_catalog.hpp"
#include "mcp/hook_matcher.hpp"

namespace zembric::mcp {
namespace {

// The id_tail must be two hex digits: the last group of the UUID has twelve, and ten are already
// written here.
protocol::HookEntry hook(std::string id_tail, std::string event, std::string matcher) {
  return {.hook_id = util::Uuid::parse("00000000-0000-4000-8000-0000000000" + id_tail),
          .event = std::move(event),
          .matcher = std::move(matcher),
          .description = std::nullopt,
          .timeout_ms = 5000};
}

struct MatchCase {
  std::vector<protocol::HookEntry> hooks;
  std::string tool;
  std::vector<std::string> chosen;  // the last two digits of each hook id, in order
};

class HookMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(HookMatchTest, OffersTheCallToEveryFittingPreToolUseHookInOrder) {
  std::vector<std::string> chosen;
  for (const auto& found : pre_tool_use_hooks(GetParam().hooks, GetParam().tool)) {
    // A UUID prints as 36 characters, so cutting the first 34 leaves the id_tail given to hook().
    chosen.push_back(found.hook_id.to_string().substr(34));
  }
  EXPECT_EQ(chosen, GetParam().chosen) << GetParam().tool;
}

// Matchers name the built-in tools with a capital while calls use lower case: the call "bash" fits
// "Bash*", so both hooks are chosen, and "write" fits only the "*".
const std::vector<protocol::HookEntry> kTwo = {hook("01", "PreToolUse", "Read|Bash*"),
                                               hook("02", "PreToolUse", "*")};
// A logging hook for every tool first, then the blocking ones the person
// wrote as expressions: the first fitting hook hides none after it.
const std::vector<protocol::HookEntry> kLoggedThenBlocked = {
    hook("10", "PreToolUse", "*"), hook("11", "PreToolUse", "^(Read|Write)$"),
    hook("12", "PreToolUse", "mcp__demo__.*"), hook("13", "PreToolUse", ".*")};

// The edges of the matcher syntax: a blank matcher fits every tool, but "|" has only empty
// alternatives and fits none. Space around an alternative is dropped, the no-break and ideographic
// kinds included. The matcher "read" does not fit the tool read, since case counts against the
// capitalised name. Among the expressions, "bash" gets 10 and 13, as neither 11 nor 12 fits it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HookMatchTest,
    ::testing::Values(
        MatchCase{kTwo, "bash", {"01", "02"}}, MatchCase{kTwo, "write", {"02"}},
        MatchCase{kTwo, "mcp__notes__call", {"02"}},
        MatchCase{{hook("03", "PostToolUse", "*")}, "read", {}},
        MatchCase{{hook("04", "PreToolUse", "   ")}, "read", {"04"}},
        MatchCase{{hook("05", "PreToolUse", "|")}, "read", {}},
        MatchCase{{hook("06", "PreToolUse", " Write | List_* ")}, "list_files", {"06"}},
        MatchCase{{hook("07", "PreToolUse", "read")}, "read", {}},
        MatchCase{{hook("08", "PreToolUse", "\u00a0Read\u3000")}, "read", {"08"}},
        MatchCase{kLoggedThenBlocked, "read", {"10", "11", "13"}},
        MatchCase{kLoggedThenBlocked, "mcp__demo__call", {"10", "12", "13"}},
        MatchCase{kLoggedThenBlocked, "bash", {"10", "13"}},
        // One hook listed in two settings files runs once.
        MatchCase{{hook("09", "PreToolUse", "Write"), hook("09", "PreToolUse", "Write")},
                  "write",
                  {"09"}}));

TEST(BridgeToolDefinitions, DescribesAProxyToolForTheAgent) {
  // The two tools differ so that one shows a description and a schema, and the other, with
  // neither, shows what is left out.
  protocol::McpServerEntry probed{
      .name = "notes + tasks",
      .transport = "stdio",
      .tools = {{.name = "add",
                 .schema = {{"type", "object"}, {"b", 1}, {"a", 2}},
                 .description = "Add a note"},
                {.name = "list", .schema = nullptr, .description = std::nullopt}},
      .allowed_by_default = true};
  protocol::McpServerEntry unprobed{
      .name = "", .transport = "http", .tools = {}, .allowed_by_default = false};
  const auto tools = bridge_tool_definitions({probed, unprobed})["tools"];
  // Three built-in tools come first, then one proxy for each server, so the proxies are at 3 and
  // 4. The assertion stops the test before those indexes could run past the array.
  ASSERT_EQ(tools.size(), 5u);

  // Both spaces and the plus each become an underscore, hence three in a row; the description
  // keeps the name as configured.
  EXPECT_EQ(tools[3]["name"], "mcp__notes___tasks__call");
  // The schema keys come out sorted (a, b, type) because nlohmann::json keeps objects in key
  // order, not in the order written above. The null schema of list gives no `args` line.
  EXPECT_EQ(tools[3]["description"],
            "Invoke a tool on the user's notes + tasks MCP server (transport: stdio, proxied via "
            "the encrypted Zembric relay). Allowed by the user's Zembric policy \u2014 invocations "
            "require no further consent.\n\nAvailable tools (set `tool` to one of these exact "
            "names):\n- `add`: Add a note\n  `args` schema: {\"a\":2,\"b\":1,\"type\":\"object\"}"
            "\n- `list`: ");
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["tool"]["enum"], nlohmann::json({"add", "list"}));
  EXPECT_EQ(tools[3]["inputSchema"]["required"], nlohmann::json({"tool"}));

  // An empty server name becomes "unnamed" in the tool name only; in the description it leaves two
  // spaces before "MCP server".
  EXPECT_EQ(tools[4]["name"], "mcp__unnamed__call");
  EXPECT_EQ(tools[4]["description"],
            "Invoke a tool on the user's  MCP server (transport: http, proxied via the encrypted "
            "Zembric relay). First invocation will prompt the user via Zembric's just-in-time MCP "
            "permission flow. The upstream tool list was not probed; infer the `tool` name and "
            "`args` from context, then call once - do not retry the same call repeatedly on "
            "failure.");
  // With no known tools there is nothing to restrict the name to, so the agent may pass one it
  // inferred.
  EXPECT_FALSE(tools[4]["inputSchema"]["properties"]["tool"].contains("enum"));
}

}  // namespace
}  // namespace zembric::mcp
