#include "context/configure_prompts.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zembric::context {
namespace {

struct Scripted {
  explicit Scripted(std::string input) : in(std::move(input)) {}
  std::istringstream in;
  std::ostringstream out;
  Console console{in, out};
};

constexpr std::string_view kMenu =
    "\nStance for this project:\n"
    "  [1] auto_approve  ship silently while shape unchanged\n"
    "  [2] prompt        confirm before each delegation\n"
    "  [3] strict        block unless shape is explicitly approved\n";

TEST(ParseStance, ExactSpellingsOnly) {
  EXPECT_EQ(parse_stance("auto_approve"), ContextStance::auto_approve);
  EXPECT_EQ(parse_stance("strict"), ContextStance::strict);
  for (const char* text : {"Prompt", " prompt", "", "1"}) {
    try {
      parse_stance(text);
      ADD_FAILURE() << text;
    } catch (const util::Error& error) {
      EXPECT_EQ(std::string(error.what()), std::string("invalid stance '") + text +
                                               "' — expected auto_approve | prompt | strict");
    }
  }
}

TEST(PromptForStance, Answers) {
  struct Case {
    std::string input;
    ContextStance current;
    ContextStance chosen;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"\n", ContextStance::prompt, ContextStance::prompt, ""},
      {"", ContextStance::strict, ContextStance::strict, ""},  // end of input
      {"3\n", ContextStance::prompt, ContextStance::strict, ""},
      {"  strict \n", ContextStance::prompt, ContextStance::strict, ""},
      {"1\n", ContextStance::strict, ContextStance::auto_approve, ""},
      {"prompt", ContextStance::auto_approve, ContextStance::prompt, ""},
      {"STRICT\n", ContextStance::prompt, ContextStance::prompt,
       "(unknown choice 'STRICT'; keeping Prompt)\n"},
      {"4\n", ContextStance::auto_approve, ContextStance::auto_approve,
       "(unknown choice '4'; keeping AutoApprove)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Scripted s(c.input);
    EXPECT_EQ(prompt_for_stance(s.console, c.current), c.chosen);
    EXPECT_EQ(s.out.str(), std::string(kMenu) + "Choice (1-3) [" +
                               std::to_string(static_cast<int>(c.current) + 1) + "]: " + c.notice);
  }
}

TEST(PromptForStance, InvalidUtf8IsAnError) {
  Scripted s("\xFF\n");
  EXPECT_THROW(prompt_for_stance(s.console, ContextStance::prompt), util::Error);
}

protocol::ContextBundle sized_bundle() {
  protocol::ContextBundle bundle;
  bundle.system_instructions = {std::string(1200, 'c'), "ug", "", "gemini"};
  bundle.conversation_history.resize(3);
  bundle.mcp_catalog.resize(2);
  bundle.skills.resize(1);
  return bundle;
}

TEST(PromptForFilters, AsksEightQuestionsWithSizesAndDefaults) {
  ContextFilters current;
  current.include_history = false;
  Scripted s("\n\nn\n\nyes\nN\n\n");  // end of input at the last question keeps its default
  const auto chosen = prompt_for_filters(s.console, current, sized_bundle());
  EXPECT_EQ(s.out.str(),
            "  Include project CLAUDE.md (1200 bytes)? [Y/n]: "
            "  Include user-global ~/.claude/CLAUDE.md (2 bytes)? [Y/n]: "
            "  Include AGENTS.md (0 bytes)? [Y/n]: "
            "  Include conversation history (3 messages)? [y/N]: "
            "  Include MCP server catalog (2 servers)? [Y/n]: "
            "  Include hook catalog (0 hooks)? [Y/n]: "
            "  Include skills list (1 skills)? [Y/n]: "
            "  Include slash commands (0 commands)? [Y/n]: ");
  ContextFilters expected;
  expected.include_agents_md = false;
  expected.include_history = false;
  expected.include_hook_catalog = false;
  EXPECT_EQ(chosen, expected);
}

TEST(PromptForFilters, StopsAtTheFirstInputError) {
  Scripted s("y\n\xC3\n");
  EXPECT_THROW(prompt_for_filters(s.console, ContextFilters{}, sized_bundle()), util::Error);
  EXPECT_EQ(s.out.str().find("AGENTS.md"), std::string::npos);
}

TEST(DescribeFilters, WordsInFlagOrder) {
  EXPECT_EQ(describe_filters(ContextFilters{}), "include everything");
  ContextFilters some;
  some.include_hook_catalog = false;
  some.include_history = false;
  EXPECT_EQ(describe_filters(some), "no-history, no-hooks");
  const ContextFilters none{false, false, false, false, false, false, false, false};
  EXPECT_EQ(describe_filters(none),
            "no-claude-md, no-user-global, no-agents-md, no-history, no-mcp, no-hooks, "
            "no-skills, no-slash-commands");
}

}  // namespace
}  // namespace zembric::context
