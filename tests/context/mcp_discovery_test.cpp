/*
 * Tests which MCP servers and command hooks are found for a working folder, and which definition
 * wins when several files use one name. Discovery runs in two steps: the config files are read
 * from the home folder and from the project folder upwards, then the found entries are merged and
 * filtered by a blocked set, a policy and whether the project's own commands may count. The
 * helpers `discover` and `discover_hooks` join the two steps. Server definitions carry a "from"
 * member naming the file they were written to, so that a test can tell which one won.
 */
#include "context/mcp_discovery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/current_commands.hpp"
#include "fixture_tree.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;
using fixtures::FixtureTree;
using fixtures::LogCapture;

// Names and the "from" member of their stored definitions, in catalog order.
std::vector<std::string> origins(const McpDiscovery& found) {
  std::vector<std::string> out;
  // `at` throws when a catalog entry has no stored definition, so a test using this helper also
  // fails if the two fall out of step.
  for (const auto& entry : found.catalog) {
    out.push_back(entry.name + "<-" + found.definitions.at(entry.name).value("from", "?"));
  }
  return out;
}

// Gives the text of a config file in which each named server has a command and so counts as a
// stdio server. `key` is "servers" where a tool's file is to use that member instead of
// "mcpServers".
std::string servers(std::initializer_list<std::string> names, std::string_view from,
                    std::string_view key = "mcpServers") {
  nlohmann::json map = nlohmann::json::object();
  for (const auto& name : names) map[name] = {{"command", "run"}, {"from", from}};
  return nlohmann::json{{std::string(key), map}}.dump();
}

// By default nothing is blocked, the policy is a default-built one and the project's commands
// count. Tests that also look at the files read call the two steps themselves.
McpDiscovery discover(const fs::path& cwd, const std::optional<fs::path>& home,
                      const std::set<std::string>& blocked = {}, const mcp::McpPolicy& policy = {},
                      ProjectCommands project_commands = ProjectCommands::include) {
  return discover_mcp_servers(read_mcp_config_files(cwd, home), blocked, policy, project_commands);
}

std::vector<mcp::LocalHook> discover_hooks(
    const fs::path& cwd, const std::optional<fs::path>& home,
    ProjectCommands project_commands = ProjectCommands::include) {
  return discover_settings_hooks(read_settings_hooks(cwd, home), project_commands);
}

TEST(McpDiscovery, ProjectFilesWinOverUserFilesAndClaudeOverGemini) {
  FixtureTree tree;
  tree.put("home/.claude/mcp.json", servers({"a", "b", "c"}, "claude"));
  tree.put("home/.gemini/settings.json", servers({"a", "g"}, "gemini"));
  tree.put("home/work/.mcp.json", servers({"b", "m"}, "project"));
  tree.put("home/work/proj/.cursor/mcp.json", servers({"c", "m"}, "cursor", "servers"));
  tree.put("home/.vscode/mcp.json", servers({"m"}, "vscode", "servers"));

  // "b" goes to the project over the user's Claude file, and "a" to Claude over Gemini. "m" is in
  // three files the walk finds: the .vscode one wins over .cursor and .mcp.json, even though it
  // lies furthest from the project.
  const auto found = discover(tree.project(), tree.home());
  EXPECT_EQ(origins(found), (std::vector<std::string>{"a<-claude", "b<-project", "c<-cursor",
                                                      "g<-gemini", "m<-vscode"}));

  const auto no_home = discover(tree.project(), std::nullopt);
  // Without a home folder the walk still reaches ~/.vscode as a project file.
  EXPECT_EQ(origins(no_home), (std::vector<std::string>{"b<-project", "c<-cursor", "m<-vscode"}));
}

// Where `claude mcp add` puts a server: --scope user in ~/.claude.json's
// "mcpServers", local (its default) under the project's folder in its
// "projects", project in .mcp.json. Of one name, local wins over project and
// project over the person's own for every project; of those, ~/.claude.json's
// over ~/.claude/mcp.json's over Gemini's. Another project's entry counts
// for nothing here, and the entry is found by the folder's own path when the
// chat names it through a link.
TEST(McpDiscovery, ClaudeCodesScopesRankAsClaudeCodeRanksThem) {
  FixtureTree tree;
  const auto named = [](std::initializer_list<std::string> names, std::string_view from) {
    return nlohmann::json::parse(servers(names, from));
  };
  // The folder must exist before the next line, since `fs::canonical` fails on a path that isn't
  // there.
  tree.folder("home/work/proj");
  const auto project_key = fs::canonical(tree.project()).string();
  nlohmann::json claude_json = named({"a", "b", "c", "u"}, "user");
  // Each inner list is a pair starting with a string, which nlohmann turns into an object keyed by
  // folder path. The second entry is for the home folder, a parent of the project: "x" must not
  // show up, as an entry holds for its own folder and not for those below it.
  claude_json["projects"] = {{project_key, named({"b", "l"}, "local")},
                             {fs::canonical(tree.home()).string(), named({"x"}, "elsewhere")}};
  tree.put("home/.claude.json", claude_json.dump());
  tree.put("home/.claude/mcp.json", servers({"a", "m"}, "claude-mcp"));
  tree.put("home/.gemini/settings.json", servers({"m", "g"}, "gemini"));
  tree.put("home/work/proj/.mcp.json", servers({"b", "c"}, "project"));
  fs::create_directory_symlink(tree.project(), tree.root() / "link");

  // The second round enters the same project through a link outside the home folder. The entry
  // under "projects" is keyed by the canonical path, so it is found only if the working folder is
  // resolved before the lookup.
  for (const auto& cwd : {tree.project(), tree.root() / "link"}) {
    SCOPED_TRACE(cwd.string());
    const auto files = read_mcp_config_files(cwd, tree.home());
    const auto found = discover_mcp_servers(files, {}, {}, ProjectCommands::include);
    // "b" stands in three places and the local entry wins; "c" goes to the project over the user,
    // "a" to ~/.claude.json over ~/.claude/mcp.json, and "m" to the latter over Gemini.
    EXPECT_EQ(origins(found),
              (std::vector<std::string>{"a<-user", "b<-local", "c<-project", "g<-gemini",
                                        "l<-local", "m<-claude-mcp", "u<-user"}));
    // What the person defined for this project alone starts in it, as the
    // model tool starts it, so it runs as the project's own servers do; the
    // person's servers for every project start elsewhere and stay theirs.
    EXPECT_EQ(project_server_names(files), (std::set<std::string>{"b", "c", "l"}));
    // Paths below the home folder are shortened to "~". Through the link the project's file lies
    // outside it and is named by its full path. The local entry is listed apart from the file
    // holding it, with the project's folder as its key.
    EXPECT_EQ(mcp_config_file_labels(files, tree.home()),
              (std::vector<std::string>{
                  "~/.claude.json", "~/.claude/mcp.json", "~/.gemini/settings.json",
                  cwd == tree.project() ? "~/work/proj/.mcp.json" : (cwd / ".mcp.json").string(),
                  fmt::format("~/.claude.json (projects[\"{}\"])", project_key)}));
  }
  // Elsewhere only the person's own servers for every project count.
  const auto other = tree.folder("home/other");
  // From this sibling folder the walk doesn't pass the project's .mcp.json and no entry under
  // "projects" matches, so "b" and "c" fall back to the user's definitions and "l" is gone.
  EXPECT_EQ(origins(discover(other, tree.home())),
            (std::vector<std::string>{"a<-user", "b<-user", "c<-user", "g<-gemini", "m<-claude-mcp",
                                      "u<-user"}));
}

TEST(McpDiscovery, ToolFilesPreferMcpServersEvenWhenItIsNotAnObject) {
  FixtureTree tree;
  tree.put("p/.vscode/mcp.json", R"({"mcpServers":{"x":{}},"servers":{"y":{}}})");
  tree.put("q/.vscode/mcp.json", R"({"mcpServers":[1],"servers":{"y":{}}})");
  // Once "mcpServers" is present, "servers" isn't looked at: in "p" this gives "x" and in "q",
  // where the value is an array, nothing at all.
  EXPECT_EQ(read_tool_mcp_servers(tree.root() / "p", ".vscode").count("x"), 1u);
  EXPECT_TRUE(read_tool_mcp_servers(tree.root() / "q", ".vscode").empty());
}

TEST(McpDiscovery, BrokenFilesAreWarnedAboutAndContributeNothing) {
  FixtureTree tree;
  LogCapture logs;
  // The first and third files are cut-off JSON. The second holds a byte that can't occur in UTF-8
  // and gets a warning of its own about reading. None of them keeps the others from being looked
  // at.
  tree.put("home/.claude/mcp.json", "{oops");
  tree.put("home/.gemini/settings.json", "\xff");
  tree.put("home/work/proj/.cursor/mcp.json", "[");
  const auto found = discover(tree.project(), tree.home());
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

// A string "type" is taken as it stands, even beside a URL. Otherwise the mere presence of "url"
// means http, whatever its value, null included. All else, a definition that is no object among
// it, counts as stdio.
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
  std::map<std::string, mcp::McpServerRule> rules;
  mcp::McpStance fallback;
  std::vector<std::string> travelling;  // name=allowed_by_default
  // The expected debug messages in order, one for each server held back.
  std::vector<std::string> logs;
};

class PolicyFilterTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyFilterTest, BlockedAndDeniedServersStayHome) {
  FixtureTree tree;
  LogCapture logs;
  tree.put("proj/.mcp.json", servers({"alpha", "beta", "gamma"}, "project"));
  const PolicyCase& c = GetParam();
  const mcp::McpPolicy policy{.version = "1.0", .default_stance = c.fallback, .servers = c.rules};
  // No home folder is passed, so the three servers of the project file are the only ones the
  // policy can act on.
  const auto found = discover(tree.root() / "proj", std::nullopt, c.blocked, policy);
  std::vector<std::string> travelling;
  for (const auto& entry : found.catalog) {
    travelling.push_back(entry.name + "=" + (entry.allowed_by_default ? "1" : "0"));
    // Together with the equal sizes checked below, this shows that a server held back leaves no
    // definition behind.
    EXPECT_TRUE(found.definitions.contains(entry.name));
  }
  EXPECT_EQ(travelling, c.travelling);
  EXPECT_EQ(found.definitions.size(), found.catalog.size());
  EXPECT_EQ(logs.messages("DEBUG"), c.logs);
}

using mcp::McpServerRule;
using mcp::McpStance;
// These are compared with the whole log message, dash included, so a change to the wording where
// it is logged has to be made here too.
const std::string kDenied = "mcp server denied by policy — skipping";
const std::string kBlocked = "mcp server excluded by the user's travels selection — skipping";

// A server whose stance is prompt still travels, but marked as not allowed by default. Under deny
// by default only "gamma" has a rule to let it through, hence two denials in the log. In the last
// case "beta" is both blocked and denied, and the single message shows that the blocked set is
// checked first and ends the matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyFilterTest,
    ::testing::Values(
        PolicyCase{"AllowAll", {}, {}, McpStance::allow, {"alpha=1", "beta=1", "gamma=1"}, {}},
        PolicyCase{"PromptByDefault",
                   {},
                   {{"beta", McpServerRule::allow}},
                   McpStance::prompt,
                   {"alpha=0", "beta=1", "gamma=0"},
                   {}},
        PolicyCase{"DenyByDefaultRuleAllows",
                   {},
                   {{"gamma", McpServerRule::allow}},
                   McpStance::deny,
                   {"gamma=1"},
                   {kDenied, kDenied}},
        PolicyCase{"RuleDenies",
                   {},
                   {{"alpha", McpServerRule::deny}},
                   McpStance::allow,
                   {"beta=1", "gamma=1"},
                   {kDenied}},
        PolicyCase{"BlockedBeforeThePolicyIsAsked",
                   {"beta"},
                   {{"beta", McpServerRule::deny}},
                   McpStance::allow,
                   {"alpha=1", "gamma=1"},
                   {kBlocked}}),
    [](const auto& info) { return info.param.name; });

struct TimeoutCase {
  std::string name;
  nlohmann::json timeout;  // null: absent
  std::uint32_t ms;
};

class HookTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(HookTimeoutTest, SecondsToMillisecondsSaturating) {
  const nlohmann::json& t = GetParam().timeout;
  // A null in the table stands for a missing member, which the function takes as a null pointer
  // rather than as a JSON null.
  EXPECT_EQ(hook_timeout_ms(t.is_null() ? nullptr : &t), GetParam().ms);
}

// Whole seconds are multiplied by 1000, and zero stays zero. Fractions, negative numbers, text and
// a missing value give 5000. 5000000 seconds would be 5000000000 ms, more than 32 bits hold, so
// the result stops at 4294967295. For the largest 64-bit number the product itself would wrap
// round, so the limit has to be applied before multiplying.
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
  // Holds the odd shapes beside the good ones: a hook of another type, one without a command, a
  // bare string, a group without hooks, a matcher that is a number and an event that isn't an
  // array. None of them may stop the hooks around it from being found.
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
  // The time is passed in, so both stamps of each hook can be compared with a fixed value.
  const util::Timestamp now = util::parse_rfc3339("2026-12-14T10:00:00Z");
  std::vector<std::string> found;
  for (const auto& hook : hooks_from_settings(settings, now)) {
    // The id comes from event, matcher and command alone. Two hooks that differ only in their
    // timeout therefore share one id.
    EXPECT_EQ(hook.hook_id, mcp::compute_hook_id(hook.event, hook.matcher, hook.command));
    EXPECT_EQ(hook.first_seen_at, now);
    EXPECT_EQ(hook.last_seen_at, now);
    found.push_back(
        fmt::format("{} {} {} {}", hook.event, hook.matcher, hook.command, hook.timeout_ms));
  }
  // PostToolUse comes first because nlohmann's object sorts its keys, not because of the order in
  // the text. A missing or non-string matcher becomes "*", while an empty string stays empty,
  // which leaves two blanks in the last entry.
  EXPECT_EQ(found, (std::vector<std::string>{
                       "PostToolUse * after.sh 5000", "PreToolUse Bash check.sh 30000",
                       "PreToolUse * any.sh 5000", "PreToolUse  any.sh 5000"}));
  EXPECT_EQ(logs.messages("DEBUG"), (std::vector<std::string>{"skipping unsupported hook type",
                                                              "skipping unsupported hook type"}));
  EXPECT_TRUE(hooks_from_settings(nlohmann::json::array(), now).empty());
}

// The project file repeats the user's command "u" with another timeout. As that is the same id,
// the first one found stays, with its timeout of 1 second, and only "p" is added.
TEST(SettingsHooks, UserFileFirstThenTheNearestProjectFileOnePerId) {
  FixtureTree tree;
  LogCapture logs;
  tree.put("home/.claude/settings.json",
           R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"u","timeout":1}]}]}})");
  tree.put("home/work/proj/.claude/settings.json",
           R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"p"},)"
           R"({"type":"command","command":"u","timeout":9}]}]}})");
  std::vector<std::string> commands;
  for (const auto& hook : discover_hooks(tree.project(), tree.home())) {
    commands.push_back(fmt::format("{}/{}", hook.command, hook.timeout_ms));
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"u/1000", "p/5000"}));

  // Without a project file the walk reaches the user's file a second time.
  fs::remove(tree.project() / ".claude" / "settings.json");
  // One hook, not two: the same file read as the user's and again by the walk gives equal ids.
  EXPECT_EQ(discover_hooks(tree.project(), tree.home()).size(), 1u);

  // A broken project file costs only its own hooks; the user's hook is still there.
  tree.put("home/work/proj/.claude/settings.json", "{");
  EXPECT_EQ(discover_hooks(tree.project(), tree.home()).size(), 1u);
  EXPECT_TRUE(logs.contains("WARN", "settings.json is not valid JSON"));
}

TEST(McpDiscovery, UntrustedProjectStdioServersStayOutAndTheUsersDefinitionsStay) {
  FixtureTree tree;
  tree.put("home/.claude/mcp.json", servers({"a", "b"}, "claude"));
  tree.put("home/work/.mcp.json", servers({"b", "p"}, "project"));
  tree.put("home/work/proj/.cursor/mcp.json",
           R"({"servers":{"web":{"url":"https://x","from":"cursor"}}})");
  // Found by the walk, but in the home folder: the user's own.
  tree.put("home/.vscode/mcp.json", servers({"v"}, "vscode", "servers"));

  // Leaving out the project's "b" brings back the user's definition of that name, so the filter
  // has to act before the project's entry replaces it. "p" has no such fallback and disappears.
  // "web" stays although it is the project's, since it has a URL and no command to start.
  const auto out = discover(tree.project(), tree.home(), {}, {}, ProjectCommands::leave_out);
  EXPECT_EQ(origins(out),
            (std::vector<std::string>{"a<-claude", "b<-claude", "v<-vscode", "web<-cursor"}));
  const auto in = discover(tree.project(), tree.home(), {}, {}, ProjectCommands::include);
  EXPECT_EQ(origins(in), (std::vector<std::string>{"a<-claude", "b<-project", "p<-project",
                                                   "v<-vscode", "web<-cursor"}));
  // Without a home folder every file the walk finds is the project's.
  const auto no_home = discover(tree.project(), std::nullopt, {}, {}, ProjectCommands::leave_out);
  // The .vscode file in the home folder, the user's own above, now counts as the project's, so its
  // stdio server "v" is left out with the others.
  EXPECT_EQ(origins(no_home), (std::vector<std::string>{"web<-cursor"}));
}

// The commands of the hooks, in their order.
std::vector<std::string> hook_commands(const std::vector<mcp::LocalHook>& hooks) {
  std::vector<std::string> out;
  for (const auto& hook : hooks) out.push_back(hook.command);
  return out;
}

TEST(SettingsHooks, UntrustedProjectHooksStayOutAndTheUsersStay) {
  FixtureTree tree;
  tree.put("home/.claude/settings.json",
           R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"u"}]}]}})");
  tree.put("home/work/proj/.claude/settings.json",
           R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"id > x"}]}]}})");
  using List = std::vector<std::string>;
  EXPECT_EQ(hook_commands(discover_hooks(tree.project(), tree.home(), ProjectCommands::leave_out)),
            List{"u"});
  // The extra parentheses are needed: the preprocessor would take the comma inside the braces for
  // one between macro arguments.
  EXPECT_EQ(hook_commands(discover_hooks(tree.project(), tree.home(), ProjectCommands::include)),
            (List{"u", "id > x"}));
  // At the home folder the nearest settings file is the user's own.
  EXPECT_EQ(hook_commands(discover_hooks(tree.home(), tree.home(), ProjectCommands::leave_out)),
            List{"u"});
  // The user's file isn't listed a second time as the project's, so leaving the project's hooks
  // out can't take the user's with them.
  EXPECT_TRUE(read_settings_hooks(tree.home(), tree.home()).project.empty());
}

// The model tool runs a project's hooks from its shared settings and from
// the person's own settings for the project beside them: both are the
// project's (left out until it is trusted), each the nearest of its name,
// the shared file's hooks first.
TEST(SettingsHooks, TheProjectsSharedAndLocalSettingsBothHoldItsHooks) {
  struct Case {
    std::string name;
    // Beside the user's own file (hook "u"): a settings file and the command
    // of its one hook.
    std::vector<std::pair<std::string, std::string>> files;
    std::string cwd;  // in the tree
    // The commands expected, in order, when the project's hooks are included; when they are left
    // out, each case expects "u" alone.
    std::vector<std::string> trusted;
  };
  const std::string shared = "home/work/proj/.claude/settings.json";
  const std::string local = "home/work/proj/.claude/settings.local.json";
  // The first case writes the local file before the shared one, so the expected order can't come
  // from the order of writing. In the third the local file lies one folder higher and is still
  // found, as each name is searched for by itself. In the last the walk could reach the home
  // folder's local file, but its hook "l" counts neither as the project's nor as the user's.
  const std::vector<Case> cases{
      {"the shared file's hooks, then the local file's",
       {{local, "l"}, {shared, "p"}},
       "home/work/proj",
       {"u", "p", "l"}},
      {"the local file alone", {{local, "l"}}, "home/work/proj", {"u", "l"}},
      {"each the nearest of its name",
       {{"home/work/.claude/settings.local.json", "l"}, {shared, "p"}},
       "home/work/proj",
       {"u", "p", "l"}},
      {"a hook in both is one hook", {{shared, "p"}, {local, "p"}}, "home/work/proj", {"u", "p"}},
      {"the home folder's are not a project's",
       {{"home/.claude/settings.local.json", "l"}},
       "home/work/proj",
       {"u"}},
  };
  // Doubled braces are fmt's way to write single ones; only the lone pair takes the command. It
  // goes in as it is, so a command with a quote or backslash would break the JSON.
  const auto hook_file = [](const std::string& command) {
    return fmt::format(
        R"({{"hooks":{{"PreToolUse":[{{"hooks":[{{"type":"command","command":"{}"}}]}}]}}}})",
        command);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps the settings files of one from being found in the next.
    FixtureTree tree;
    tree.put("home/.claude/settings.json", hook_file("u"));
    for (const auto& [file, command] : c.files) tree.put(file, hook_file(command));
    const auto cwd = tree.root() / c.cwd;
    EXPECT_EQ(hook_commands(discover_hooks(cwd, tree.home(), ProjectCommands::include)), c.trusted);
    EXPECT_EQ(hook_commands(discover_hooks(cwd, tree.home(), ProjectCommands::leave_out)),
              std::vector<std::string>{"u"});
  }
}

}  // namespace
}  // namespace zembric::context
