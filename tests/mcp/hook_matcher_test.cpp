// How a hook's matcher is read: as the model tools' settings document it,
// names, "|" alternatives and prefixes, or a regular expression; and one
// that cannot be read keeps its hook running.

#include "mcp/hook_matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace
}  // namespace zembric::mcp
