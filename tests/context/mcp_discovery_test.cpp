#include "context/mcp_discovery.hpp"

#include <gtest/gtest.h>

#include "fixture_tree.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::LogCapture;

// Names and the "from" member of their stored definitions, in catalog order.
std::vector<std::string> origins(const McpDiscovery& found) {
  std::vector<std::string> out;
  for (const auto& entry : found.catalog) {
    out.push_back(entry.name + "<-" + found.definitions.at(entry.name).value("from", "?"));
  }
  return out;
}

std::string servers(std::initializer_list<std::string> names, std::string_view from,
                    std::string_view key = "mcpServers") {
  nlohmann::json map = nlohmann::json::object();
  for (const auto& name : names) map[name] = {{"command", "run"}, {"from", from}};
  return nlohmann::json{{std::string(key), map}}.dump();
}

TEST(McpDiscovery, ProjectFilesWinOverUserFilesAndClaudeOverGemini) {
  FixtureTree tree;
  tree.put("home/.claude/mcp.json", servers({"a", "b", "c"}, "claude"));
  tree.put("home/.gemini/settings.json", servers({"a", "g"}, "gemini"));
  tree.put("home/work/.mcp.json", servers({"b", "m"}, "project"));
  tree.put("home/work/proj/.cursor/mcp.json", servers({"c", "m"}, "cursor", "servers"));
  tree.put("home/.vscode/mcp.json", servers({"m"}, "vscode", "servers"));

  const auto found = discover_mcp_servers(tree.project(), tree.home(), {}, nullptr);
  EXPECT_EQ(origins(found), (std::vector<std::string>{"a<-claude", "b<-project", "c<-cursor",
                                                      "g<-gemini", "m<-vscode"}));

  const auto no_home = discover_mcp_servers(tree.project(), std::nullopt, {}, nullptr);
  // Without a home folder the walk still reaches ~/.vscode as a project file.
  EXPECT_EQ(origins(no_home), (std::vector<std::string>{"b<-project", "c<-cursor", "m<-vscode"}));
}

TEST(McpDiscovery, ToolFilesPreferMcpServersEvenWhenItIsNotAnObject) {
  FixtureTree tree;
  tree.put("p/.vscode/mcp.json", R"({"mcpServers":{"x":{}},"servers":{"y":{}}})");
  tree.put("q/.vscode/mcp.json", R"({"mcpServers":[1],"servers":{"y":{}}})");
  EXPECT_EQ(read_tool_mcp_servers(tree.root() / "p", ".vscode").count("x"), 1u);
  EXPECT_TRUE(read_tool_mcp_servers(tree.root() / "q", ".vscode").empty());
}

TEST(McpDiscovery, BrokenFilesAreWarnedAboutAndContributeNothing) {
  FixtureTree tree;
  LogCapture logs;
  tree.put("home/.claude/mcp.json", "{oops");
  tree.put("home/.gemini/settings.json", "\xff");
  tree.put("home/work/proj/.cursor/mcp.json", "[");
  const auto found = discover_mcp_servers(tree.project(), tree.home(), {}, nullptr);
  EXPECT_TRUE(found.catalog.empty());
  EXPECT_EQ(logs.messages("WARN"),
            (std::vector<std::string>{"mcp.json is not valid JSON", "failed to read mcp.json",
                                      "tool mcp config is not valid JSON"}));
}

struct TransportCase {
  std::string name;
  nlohmann::json definition;
  std::string transport;
};

class TransportTest : public ::testing::TestWithParam<TransportCase> {};

TEST_P(TransportTest, FromTypeUrlOrDefault) {
  EXPECT_EQ(server_transport(GetParam().definition), GetParam().transport);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportTest,
    ::testing::Values(TransportCase{"TypeWins", {{"type", "sse"}, {"url", "x"}}, "sse"},
                      TransportCase{"UrlOfAnyValue", {{"url", nullptr}}, "http"},
                      TransportCase{"NonStringType", {{"type", 3}, {"command", "x"}}, "stdio"},
                      TransportCase{"CommandOnly", {{"command", "x"}}, "stdio"},
                      TransportCase{"NotAnObject", nlohmann::json::array(), "stdio"}),
    [](const auto& info) { return info.param.name; });

struct PolicyCase {
  std::string name;
  std::set<std::string> blocked;
  std::map<std::string, ServerDecision> rules;
  ServerDecision fallback;
  std::vector<std::string> travelling;  // name=allowed_by_default
};

class PolicyFilterTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyFilterTest, BlockedAndDeniedServersStayHome) {
  FixtureTree tree;
  LogCapture logs;
  tree.put("proj/.mcp.json", servers({"alpha", "beta", "gamma"}, "project"));
  const PolicyCase& c = GetParam();
  int asked = 0;
  const McpDecision decision = [&](const std::string& server) {
    ++asked;
    EXPECT_FALSE(c.blocked.contains(server)) << "blocked servers are left out before the policy";
    auto rule = c.rules.find(server);
    return rule == c.rules.end() ? c.fallback : rule->second;
  };
  const auto found = discover_mcp_servers(tree.root() / "proj", std::nullopt, c.blocked, decision);
  std::vector<std::string> travelling;
  for (const auto& entry : found.catalog) {
    travelling.push_back(entry.name + "=" + (entry.allowed_by_default ? "1" : "0"));
    EXPECT_TRUE(found.definitions.contains(entry.name));
  }
  EXPECT_EQ(travelling, c.travelling);
  EXPECT_EQ(found.definitions.size(), found.catalog.size());
  EXPECT_EQ(asked, 3 - static_cast<int>(c.blocked.size()));
}

using enum ServerDecision;

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyFilterTest,
    ::testing::Values(
        PolicyCase{"AllowAll", {}, {}, allow, {"alpha=1", "beta=1", "gamma=1"}},
        PolicyCase{
            "PromptByDefault", {}, {{"beta", allow}}, prompt, {"alpha=0", "beta=1", "gamma=0"}},
        PolicyCase{"DenyByDefaultRuleAllows", {}, {{"gamma", allow}}, deny, {"gamma=1"}},
        PolicyCase{"RuleDenies", {}, {{"alpha", deny}}, allow, {"beta=1", "gamma=1"}},
        PolicyCase{"BlockedBySelection", {"beta"}, {}, allow, {"alpha=1", "gamma=1"}}),
    [](const auto& info) { return info.param.name; });

struct TimeoutCase {
  std::string name;
  nlohmann::json timeout;  // null: absent
  std::uint32_t ms;
};

class HookTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(HookTimeoutTest, SecondsToMillisecondsSaturating) {
  const nlohmann::json& t = GetParam().timeout;
  EXPECT_EQ(hook_timeout_ms(t.is_null() ? nullptr : &t), GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HookTimeoutTest,
    ::testing::Values(TimeoutCase{"Thirty", 30, 30000}, TimeoutCase{"Zero", 0, 0},
                      TimeoutCase{"Fraction", 1.5, 5000}, TimeoutCase{"Negative", -1, 5000},
                      TimeoutCase{"Text", "30", 5000}, TimeoutCase{"Absent", nullptr, 5000},
                      TimeoutCase{"Huge", 5000000, 4294967295u},
                      TimeoutCase{"Max64", UINT64_MAX, 4294967295u}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsHooks, CommandHooksInEventOrderWithMatchers) {
  LogCapture logs;
  const auto settings = nlohmann::json::parse(R"({"hooks":{
    "PreToolUse":[
      {"matcher":"Bash","hooks":[{"type":"command","command":"check.sh","timeout":30},
                                 {"type":"prompt","prompt":"x"},
                                 {"type":"command"},
                                 "junk"]},
      {"hooks":[{"type":"command","command":"any.sh"}]},
      {"matcher":"","hooks":[{"type":"command","command":"any.sh"}]},
      {"matcher":"X"}
    ],
    "PostToolUse":[{"matcher":5,"hooks":[{"type":"command","command":"after.sh"}]}],
    "Stop":"not an array"}})");
  EXPECT_EQ(hooks_from_settings(settings),
            (std::vector<SettingsHook>{{"PostToolUse", "*", "after.sh", 5000},
                                       {"PreToolUse", "Bash", "check.sh", 30000},
                                       {"PreToolUse", "*", "any.sh", 5000},
                                       {"PreToolUse", "", "any.sh", 5000}}));
  EXPECT_EQ(logs.messages("DEBUG"), (std::vector<std::string>{"skipping unsupported hook type",
                                                              "skipping unsupported hook type"}));
  EXPECT_TRUE(hooks_from_settings(nlohmann::json::array()).empty());
}

TEST(SettingsHooks, UserFileFirstThenTheNearestProjectFile) {
  FixtureTree tree;
  LogCapture logs;
  const std::string user = R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"u"}]}]}})";
  tree.put("home/.claude/settings.json", user);
  tree.put("home/work/proj/.claude/settings.json",
           R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"p"}]}]}})");
  std::vector<std::string> commands;
  for (const auto& hook : discover_settings_hooks(tree.project(), tree.home())) {
    commands.push_back(hook.command);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"u", "p"}));

  // Without a project file the walk reaches the user's file a second time.
  fs::remove(tree.project() / ".claude" / "settings.json");
  EXPECT_EQ(discover_settings_hooks(tree.project(), tree.home()).size(), 2u);

  tree.put("home/work/proj/.claude/settings.json", "{");
  EXPECT_EQ(discover_settings_hooks(tree.project(), tree.home()).size(), 1u);
  EXPECT_TRUE(logs.contains("WARN", "settings.json is not valid JSON"));
}

}  // namespace
}  // namespace zembric::context
