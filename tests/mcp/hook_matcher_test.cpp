// How a hook's matcher is read: as the model tools' settings document it,
// names, "|" alternatives and prefixes, or a regular expression; and one
// that cannot be read keeps its hook running. And how a call goes round the
// hooks that fit it until every one of them has judged what goes ahead.

#include "mcp/hook_matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "util/uuid.hpp"

namespace zembric::mcp {
namespace {

using Json = nlohmann::json;

struct FitCase {
  std::string matcher;
  std::string name;  // as hook matchers see it
  bool fits;
};

// `times` copies of `piece`, joined by `between`.
std::string repeated(std::string_view piece, std::size_t times, std::string_view between = "") {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    if (i > 0) text += between;
    text += piece;
  }
  return text;
}

TEST(HookMatcher, ReadsAMatcherAsTheSettingsFilesDocumentIt) {
  const std::string long_run(500, 'a');
  const auto nested = [](std::size_t depth, std::string_view inside) {
    return std::string(depth, '(') + std::string(inside) + std::string(depth, ')');
  };
  const std::vector<FitCase> cases{
      // Every tool.
      {"", "Read", true},
      {"*", "mcp__demo__call", true},
      {" \t* ", "Bash", true},
      {"Read|*", "Bash", true},
      // Names and "|" alternatives: exact, case and all, never searched.
      {"Read", "Read", true},
      {"Read", "read", false},
      {"Read", "ReadAll", false},
      {"Read | Write", "Write", true},
      {"Read||Write", "Bash", false},
      {"mcp__my-server__call", "mcp__my-server__call", true},
      {"my-server", "mcp__my-server__call", false},
      // A name ending in one "*" is a prefix.
      {"mcp__demo__*", "mcp__demo__call", true},
      {"mcp__demo__*", "mcp__demox__call", false},
      {"Bash*|Read", "Bas", false},
      // Anything else is a regular expression, searched in the name.
      {".*", "Bash", true},
      {".*", "", true},
      {"mcp__demo__.*", "mcp__demo__call", true},
      {"mcp__demo__.*", "mcp__other__call", false},
      {"^(Read|Write)$", "Write", true},
      {"^(Read|Write)$", "ReadAll", false},
      {"^(Read|Write)$", "Bash", false},
      {"Edit|Notebook.*", "NotebookEdit", true},
      {"Edit|Notebook.*", "Bash", false},
      {"e.d", "Read", true},
      {"e.d", "Read", true},
      {"e[a]d", "Read", true},
      {"\u00a0^Read$\u3000", "Read", true},
      // An expression that does not compile keeps its hook running.
      {"Bash(", "Read", true},
      {"[Read", "Write", true},
      // A name built to make a backtracking search run on is matched at once.
      {"^(a*)*b$", long_run, false},
      {"^(a|aa)+$", long_run, true},
      // An MCP tool by the name the model tools give it.
      {"mcp__demo__drop_everything", "mcp__demo__drop_everything", true},
      {"mcp__demo__drop_everything", "mcp__demo__call", false},
      {"mcp__demo__drop*", "mcp__demo__drop_table", true},
      {"mcp__demo__drop.*", "mcp__demo__drop_everything", true},
      {"mcp__demo__drop.*", "mcp__demo__code", false},
      // Nested or strung out past what the engine's stack holds, an
      // expression counts as one that does not compile; within it, it is
      // still read as written.
      {nested(100000, "Bash"), "Read", true},
      {repeated("R.", 50000), "Write", true},
      {nested(300, "Bash"), "Read", false},
      {nested(300, "Bash"), "Bash", true},
      // Names are compared, never compiled, however many there are.
      {repeated("Tool", 2000, "|") + "|Write", "Write", true},
      {repeated("Tool", 2000, "|") + "|Write", "Read", false},
      // Past the longest name matched, an expression fits; names still compare.
      {"^Read$", std::string(kLongestMatchedToolName + 1, 'R'), true},
      {"Read", std::string(kLongestMatchedToolName + 1, 'R'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hook_matcher_fits(c.matcher, c.name), c.fits)
        << "matcher \"" << c.matcher << "\" on \"" << c.name.substr(0, 40) << "\"";
  }
}

TEST(HookMatcherToolName, MapsAsHooksSeeTools) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read", "Read"},     {"bash", "Bash"}, {"write", "Write"}, {"list_files", "List_files"},
      {"mcp__x", "mcp__x"}, {"", ""},         {"Zed", "Zed"},     {"9lives", "9lives"}};
  for (const auto& [tool, mapped] : cases) EXPECT_EQ(hook_matcher_tool_name(tool), mapped) << tool;
}

// A relayed MCP call is offered to hooks as the tool it calls, with that
// tool's own arguments; what a hook puts in their place goes back into the
// call, the tool it calls unchanged.
TEST(HookedCall, ShowsARelayedMcpCallAsItsTool) {
  struct Case {
    std::string method;
    Json params;
    HookedCall seen;
    Json modified;
    Json params_after;  // once a hook gave `modified`
  };
  const Json plain{{"path", "a.txt"}};
  const std::vector<Case> cases{
      {"mcp__demo__call",
       {{"tool", "drop_everything"}, {"args", {{"table", "all"}}}, {"rationale", "why"}},
       {"mcp__demo__drop_everything", {{"table", "all"}}},
       {{"table", "none"}},
       {{"tool", "drop_everything"}, {"args", {{"table", "none"}}}, {"rationale", "why"}}},
      {"mcp__my-srv__call",
       {{"tool", "code"}},
       {"mcp__my-srv__code", Json::object()},
       Json::array({1}),
       {{"tool", "code"}, {"args", {1}}}},
      // A call that names no tool is refused before any server; hooks see
      // it as the proxy it is.
      {"mcp__demo__call", {{"tool", ""}}, {"mcp__demo__call", {{"tool", ""}}}, plain, plain},
      {"mcp__demo__call", {{"tool", 7}}, {"mcp__demo__call", {{"tool", 7}}}, plain, plain},
      {"mcp__demo__call", "drop", {"mcp__demo__call", "drop"}, plain, plain},
      {"mcp____call", {{"tool", "x"}}, {"mcp____call", {{"tool", "x"}}}, plain, plain},
      {"write", plain, {"Write", plain}, {{"path", "b.txt"}}, {{"path", "b.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    EXPECT_EQ(hooked_call(c.method, c.params), c.seen);
    EXPECT_EQ(params_after_hook(c.method, c.params, c.modified), c.params_after);
  }
}

// A fitting hook's change was judged only by the hooks after it: the changed
// call goes to every hook that has not judged it as it now stands, but the
// one that made it, round the list from the hook after that one, until no
// such hook is left; the last change that stands is named with what its
// hook was shown. Hooks that undo each other's changes, or keep changing
// the call kHookRounds times each, stop it. Each hook here is known by its
// description, which says how it answers:
//   guard     blocks a command holding "git tag", as the person's guard does;
//   echo      hands back what the agent wrote in its command, as a logger
//             whose printed input reads as a change does;
//   dry-run   adds " --dry-run" to a command that has none;
//   append    adds " #" to every command;
//   wrap      puts "timeout 60 " before every command;
//   there     turns "touch x" into "touch y", and back the other way round;
//   tidy      sets a relayed tool's "table" to "none".
TEST(HookRounds, WhatGoesAheadWasJudgedAsItIsByEveryHook) {
  const auto hook = [](std::string matcher, std::string does) {
    return protocol::HookEntry{util::Uuid::v4(), "PreToolUse", std::move(matcher), std::move(does),
                               5000};
  };
  const auto guard = hook("Bash", "guard");
  const auto echo = hook("Bash", "echo");
  const auto dry_run = hook("*", "dry-run");
  const auto append = hook("Bash", "append");
  const auto wrap = hook("Bash", "wrap");
  const auto there = hook("Bash", "there");
  const auto back = hook("Bash", "back");
  const auto tidy = hook("mcp__demo__drop", "tidy");
  const auto reading = hook("Read", "guard");
  // The guard's words are not in it: the agent spelled the space as JSON does.
  const Json crafted{{"command", R"({"command":"git\u0020tag agent-v2"})"}};
  const auto command = [](std::string text) { return Json{{"command", std::move(text)}}; };
  const std::string unsettled =
      "the person's hooks kept changing each other's forms of the call, so it does not run";
  const auto id = [](const protocol::HookEntry& entry) { return entry.hook_id.to_string(); };
  std::vector<std::string> wrapping;
  std::string wrapped = "ls";
  for (int change = 0; change < 7; ++change) {
    wrapping.push_back((change % 2 == 0 ? "append " : "wrap ") + command(wrapped).dump());
    wrapped = change % 2 == 0 ? wrapped + " #" : "timeout 60 " + wrapped;
  }

  struct Case {
    std::string name;
    std::vector<protocol::HookEntry> hooks;
    std::string method;
    Json params;
    HookJudgement expected;
    std::vector<std::string> asked;  // "<description> <what it was shown>", in order
    std::vector<std::string> made_by = {};
  };
  const std::vector<Case> cases{
      {"a change goes back to the hook before it",
       {guard, echo},
       "bash",
       crafted,
       {"no tags", id(guard), {}, command("git tag agent-v2")},
       {"guard " + crafted.dump(), "echo " + crafted.dump(),
        R"(guard {"command":"git tag agent-v2"})"}},
      {"a block stops the call before the hooks after it",
       {guard, echo},
       "bash",
       command("git tag v1"),
       {"no tags", id(guard), {}, command("git tag v1")},
       {R"(guard {"command":"git tag v1"})"}},
      {"a change goes to every hook but its maker",
       {guard, dry_run},
       "bash",
       command("ls"),
       {std::nullopt,
        std::nullopt,
        {},
        command("ls --dry-run"),
        HookChange{id(dry_run), command("ls")}},
       {R"(guard {"command":"ls"})", R"(dry-run {"command":"ls"})",
        R"(guard {"command":"ls --dry-run"})"}},
      {"a hook that changes every call runs once",
       {append},
       "bash",
       command("ls"),
       {std::nullopt, std::nullopt, {}, command("ls #"), HookChange{id(append), command("ls")}},
       {R"(append {"command":"ls"})"}},
      {"a wrapping hook's form is judged by the hook before it",
       {guard, wrap},
       "bash",
       command("ls"),
       {std::nullopt,
        std::nullopt,
        {},
        command("timeout 60 ls"),
        HookChange{id(wrap), command("ls")}},
       {R"(guard {"command":"ls"})", R"(wrap {"command":"ls"})",
        R"(guard {"command":"timeout 60 ls"})"}},
      {"a form its maker hands on is not shown to it again",
       {guard, append},
       "bash",
       command("ls #"),
       {std::nullopt, std::nullopt, {}, command("ls #")},
       {R"(guard {"command":"ls #"})"},
       {id(append)}},
      {"hooks that undo each other's change stop the call",
       {there, back, guard},
       "bash",
       command("touch x"),
       {unsettled, std::nullopt, {id(there), id(back)}, command("touch y")},
       {R"(there {"command":"touch x"})", R"(back {"command":"touch y"})"}},
      {"hooks that keep wrapping each other's forms stop the call",
       {append, wrap},
       "bash",
       command("ls"),
       {unsettled,
        std::nullopt,
        {id(append), id(wrap)},
        command("timeout 60 timeout 60 timeout 60 ls # # #")},
       wrapping},
      {"no hook that fits, nobody asked",
       {reading},
       "bash",
       command("git tag v1"),
       {std::nullopt, std::nullopt, {}, command("git tag v1")},
       {}},
      {"a relayed tool's change stays that tool's call",
       {tidy},
       "mcp__demo__call",
       {{"tool", "drop"}, {"args", {{"table", "all"}}}},
       // The change is of what the hook was shown: the tool's arguments.
       {std::nullopt,
        std::nullopt,
        {},
        {{"tool", "drop"}, {"args", {{"table", "none"}}}},
        HookChange{id(tidy), {{"table", "all"}}}},
       {R"(tidy {"table":"all"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    const AskHook ask = [&asked](const protocol::HookEntry& entry,
                                 const HookedCall& call) -> async::Task<HookStep> {
      const auto& does = *entry.description;
      asked.push_back(does + " " + call.tool_args.dump());
      const auto text = call.tool_args.value("command", std::string());
      if (does == "guard" && text.find("git tag") != std::string::npos) {
        co_return HookStep{"no tags", std::nullopt};
      }
      if (does == "echo" && text.starts_with('{')) {
        co_return HookStep{std::nullopt, Json::parse(text)};
      }
      if (does == "dry-run" && !text.ends_with(" --dry-run")) {
        co_return HookStep{std::nullopt, Json{{"command", text + " --dry-run"}}};
      }
      if (does == "append") co_return HookStep{std::nullopt, Json{{"command", text + " #"}}};
      if (does == "wrap") {
        co_return HookStep{std::nullopt, Json{{"command", "timeout 60 " + text}}};
      }
      if (does == "there" && text == "touch x") {
        co_return HookStep{std::nullopt, Json{{"command", "touch y"}}};
      }
      if (does == "back" && text == "touch y") {
        co_return HookStep{std::nullopt, Json{{"command", "touch x"}}};
      }
      if (does == "tidy") co_return HookStep{std::nullopt, Json{{"table", "none"}}};
      co_return HookStep{};
    };
    HookJudgement judged;
    async::Runtime runtime;
    runtime.block_on([&]() -> async::Task<void> {
      judged = co_await judge_by_every_hook(c.hooks, c.method, c.params, ask, c.made_by);
    });
    EXPECT_EQ(judged, c.expected);
    EXPECT_EQ(asked, c.asked);
  }
}

// A hook's answer, as the call goes on with it.
TEST(HookRounds, AnAnswerThatIsNoClearAllowOrChangeStops) {
  using protocol::HookDecision;
  const Json args{{"command", "ls"}};
  struct Case {
    HookDecision decision;
    std::optional<Json> modified;
    std::optional<std::string> said;
    HookStep step;
  };
  const std::vector<Case> cases{
      {HookDecision::allow, args, "note", {}},
      {HookDecision::modify, args, std::nullopt, {std::nullopt, args}},
      {HookDecision::modify,
       std::nullopt,
       std::nullopt,
       {"hook returned Modify but no modified_args \u2014 refusing", std::nullopt}},
      {HookDecision::modify,
       Json(nullptr),
       std::nullopt,
       {"hook returned Modify but no modified_args \u2014 refusing", std::nullopt}},
      {HookDecision::block, args, "no", {"no", std::nullopt}},
      {HookDecision::block,
       std::nullopt,
       std::nullopt,
       {"hook denied without explanation", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hook_step(c.decision, c.modified, c.said), c.step)
        << static_cast<int>(c.decision) << " " << (c.modified ? c.modified->dump() : "none");
  }
}

}  // namespace
}  // namespace zembric::mcp
