// How a hook's matcher is read: as the model tools' settings document it,
// names, "|" alternatives and prefixes, or a regular expression; and one
// that cannot be read keeps its hook running.

#include "mcp/hook_matcher.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zembric::mcp {
namespace {

struct FitCase {
  std::string matcher;
  std::string name;  // as hook matchers see it
  bool fits;
};

TEST(HookMatcher, ReadsAMatcherAsTheSettingsFilesDocumentIt) {
  const std::string long_run(500, 'a');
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

}  // namespace
}  // namespace zembric::mcp
