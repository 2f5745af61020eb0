// Which PreToolUse hook the bridge offers a tool call to, and the catalog
// text the agent reads for a proxy tool.

#include <gtest/gtest.h>

#include "mcp/bridge_catalog.hpp"
#include "mcp/bridge_tool_call.hpp"

namespace zembric::mcp {
namespace {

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
  std::optional<std::string> chosen;  // the last two digits of the hook id
};

class HookMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(HookMatchTest, ChoosesTheFirstFittingPreToolUseHook) {
  const auto found = find_pre_tool_use_hook(GetParam().hooks, GetParam().tool);
  if (!GetParam().chosen) {
    EXPECT_FALSE(found) << GetParam().tool;
    return;
  }
  ASSERT_TRUE(found) << GetParam().tool;
  EXPECT_TRUE(found->hook_id.to_string().ends_with(*GetParam().chosen)) << GetParam().tool;
}

const std::vector<protocol::HookEntry> kTwo = {hook("01", "PreToolUse", "Read|Bash*"),
                                               hook("02", "PreToolUse", "*")};

INSTANTIATE_TEST_SUITE_P(
    Cases, HookMatchTest,
    ::testing::Values(MatchCase{kTwo, "bash", "01"}, MatchCase{kTwo, "write", "02"},
                      MatchCase{kTwo, "mcp__notes__call", "02"},
                      MatchCase{{hook("03", "PostToolUse", "*")}, "read", std::nullopt},
                      MatchCase{{hook("04", "PreToolUse", "   ")}, "read", "04"},
                      MatchCase{{hook("05", "PreToolUse", "|")}, "read", std::nullopt},
                      MatchCase{{hook("06", "PreToolUse", " Write | List_* ")}, "list_files", "06"},
                      MatchCase{{hook("07", "PreToolUse", "read")}, "read", std::nullopt},
                      MatchCase{{hook("08", "PreToolUse", "\u00a0Read\u3000")}, "read", "08"}));

TEST(HookMatcherToolName, MapsAsHooksSeeTools) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read", "Read"},     {"bash", "Bash"}, {"write", "Write"}, {"list_files", "List_files"},
      {"mcp__x", "mcp__x"}, {"", ""},         {"Zed", "Zed"},     {"9lives", "9lives"}};
  for (const auto& [tool, mapped] : cases) EXPECT_EQ(hook_matcher_tool_name(tool), mapped) << tool;
}

TEST(BridgeToolDefinitions, DescribesAProxyToolForTheAgent) {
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
  ASSERT_EQ(tools.size(), 5u);

  EXPECT_EQ(tools[3]["name"], "mcp__notes___tasks__call");
  EXPECT_EQ(tools[3]["description"],
            "Invoke a tool on the user's notes + tasks MCP server (transport: stdio, proxied via "
            "the encrypted Zembric relay). Allowed by the user's Zembric policy \u2014 invocations "
            "require no further consent.\n\nAvailable tools (set `tool` to one of these exact "
            "names):\n- `add`: Add a note\n  `args` schema: {\"a\":2,\"b\":1,\"type\":\"object\"}"
            "\n- `list`: ");
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["tool"]["enum"], nlohmann::json({"add", "list"}));
  EXPECT_EQ(tools[3]["inputSchema"]["required"], nlohmann::json({"tool"}));

  EXPECT_EQ(tools[4]["name"], "mcp__unnamed__call");
  EXPECT_EQ(tools[4]["description"],
            "Invoke a tool on the user's  MCP server (transport: http, proxied via the encrypted "
            "Zembric relay). First invocation will prompt the user via Zembric's just-in-time MCP "
            "permission flow. The upstream tool list was not probed; infer the `tool` name and "
            "`args` from context, then call once - do not retry the same call repeatedly on "
            "failure.");
  EXPECT_FALSE(tools[4]["inputSchema"]["properties"]["tool"].contains("enum"));
}

}  // namespace
}  // namespace zembric::mcp
