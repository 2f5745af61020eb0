// A command the person's rules refuse is answered with what fell outside
// them (an operator, a word, git's option) and with what would run, so the
// agent goes on with the granted commands instead of giving up the shell.

#include "agent_reach/command_refusal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_reach/rules_admit.hpp"

namespace zembric::agent_reach {
namespace {

std::vector<AllowlistRule> commands(std::vector<std::string> granted) {
  std::vector<AllowlistRule> rules{{"edit_path", "/p"}};
  for (auto& command : granted) rules.push_back({"bash_pattern", std::move(command)});
  return rules;
}

constexpr std::string_view kGoOn =
    ". The granted commands ({}) still run, one at a time: give each on its own, without ;, &, |, "
    "$, `, < or > (2>&1 is fine). Each answer holds the command's whole output and its exit code, "
    "so nothing needs to be piped or chained to read it. Only the user can grant more commands, "
    "with '/allow bash <words>' in their Zembric chat.";

TEST(CommandRefusal, APipedCommandNamesTheOperatorTheWordAndWhatWouldRun) {
  EXPECT_EQ(why_command_refused(commands({"git"}), "git log --oneline | head -1"),
            "this command was not run: the operator `|` is not allowed and `head` is not among "
            "the granted commands; `git log --oneline` would run on its own" +
                fmt::format(fmt::runtime(kGoOn), "`git`"));
}

TEST(CommandRefusal, SaysWhatFellOutsideTheRules) {
  struct Case {
    std::vector<std::string> granted;
    std::string command;
    std::string reasons;  // the text between "not run: " and the granted commands
  };
  const std::vector<Case> cases = {
      {{"git"}, "head -1 notes.txt", "`head` is not among the granted commands"},
      // The closest rule's words and the one after them.
      {{"npm test", "git"},
       "npm install left-pad",
       "`npm install` is not among the granted commands"},
      {{"git"},
       "cd app && git status; make",
       "the operators `&&` and `;` are not allowed and `cd` and `make` are not among the granted "
       "commands; `git status` would run on its own"},
      {{"git", "ls"},
       "git status && ls -la",
       "the operator `&&` is not allowed; `git status` and `ls -la` would run on their own"},
      {{"git"},
       "git status 2>&1 | tail -5",
       "the operator `|` is not allowed and `tail` is not among the granted commands; `git "
       "status` would run on its own"},
      {{"git"},
       "git log\nrm -rf build",
       "a line break is not allowed and `rm` is not among the granted commands; `git "
       "log` would run on its own"},
      // Past an expansion or a redirection the parts are not what would run.
      {{"git"}, "git log > log.txt", "the operator `>` is not allowed"},
      {{"git"}, "git log $(cat refs) | head", "the operators `$` and `|` are not allowed"},
      {{"echo"}, "echo `id` | wc", "the operator `|` and a backquote (`) are not allowed"},
      {{"git"},
       "git -c core.fsmonitor=touch status",
       "git's option `-c` is not allowed: it makes git take its configuration, a repository or "
       "helper programs from elsewhere"},
      {{"git"},
       "git 2>&1 --git-dir=../other log",
       "git's option `--git-dir=../other` is not allowed: it makes git take its configuration, a "
       "repository or helper programs from elsewhere"},
      {{"git"}, "   ", "no granted command starts it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto rules = commands(c.granted);
    ASSERT_FALSE(allowlist_allows(rules, kBashPatternRule, c.command));
    const auto text = why_command_refused(rules, c.command);
    const auto reasons = text.substr(0, text.find(". The granted commands"));
    EXPECT_EQ(reasons, "this command was not run: " + c.reasons);
  }
}

TEST(CommandRefusal, ListsTheGrantedCommandsOnceAndBriefly) {
  const auto text = why_command_refused(
      commands({"git", "git", "  ", "a", "b", "c", "d", "e", "f", std::string(100, 'x')}), "zz");
  EXPECT_NE(text.find("(`git`, `a`, `b`, `c`, `d`, `e`, more)"), std::string::npos) << text;
  EXPECT_EQ(granted_commands(commands({"git", "git", "  ", "npm test"})),
            (std::vector<std::string>{"git", "npm test"}));
  // A long part is cut on a character's edge.
  const auto long_word = "é" + std::string(200, 'a');
  const auto cut = why_command_refused(commands({"git"}), long_word);
  EXPECT_NE(cut.find("`é" + std::string(78, 'a') + "…` is not among"), std::string::npos) << cut;
}

}  // namespace
}  // namespace zembric::agent_reach
