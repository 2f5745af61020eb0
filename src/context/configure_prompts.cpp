#include "context/configure_prompts.hpp"

#include <fmt/format.h>

#include <vector>

#include "util/error.hpp"

namespace zembric::context {
namespace {

struct FilterQuestion {
  bool ContextFilters::*flag;
  std::string_view label;
  std::string_view summary_word;
  std::string (*detail)(const protocol::ContextBundle&);
};

template <auto Member>
std::string bytes_of_instruction(const protocol::ContextBundle& bundle) {
  return fmt::format("{} bytes", (bundle.system_instructions.*Member).size());
}

template <auto Member>
std::string count_of(const protocol::ContextBundle& bundle, std::string_view unit) {
  return fmt::format("{} {}", (bundle.*Member).size(), unit);
}

using protocol::ContextBundle;
using protocol::SystemInstructions;

// In flag order: the order of the questions and of the summary words.
const std::vector<FilterQuestion>& filter_questions() {
  static const std::vector<FilterQuestion> questions = {
      {&ContextFilters::include_claude_md, "Include project CLAUDE.md", "no-claude-md",
       &bytes_of_instruction<&SystemInstructions::claude_md>},
      {&ContextFilters::include_user_global_claude_md, "Include user-global ~/.claude/CLAUDE.md",
       "no-user-global", &bytes_of_instruction<&SystemInstructions::user_global>},
      {&ContextFilters::include_agents_md, "Include AGENTS.md", "no-agents-md",
       &bytes_of_instruction<&SystemInstructions::agents_md>},
      {&ContextFilters::include_history, "Include conversation history", "no-history",
       [](const ContextBundle& b) {
         return count_of<&ContextBundle::conversation_history>(b, "messages");
       }},
      {&ContextFilters::include_mcp_catalog, "Include MCP server catalog", "no-mcp",
       [](const ContextBundle& b) { return count_of<&ContextBundle::mcp_catalog>(b, "servers"); }},
      {&ContextFilters::include_hook_catalog, "Include hook catalog", "no-hooks",
       [](const ContextBundle& b) { return count_of<&ContextBundle::hook_catalog>(b, "hooks"); }},
      {&ContextFilters::include_skills, "Include skills list", "no-skills",
       [](const ContextBundle& b) { return count_of<&ContextBundle::skills>(b, "skills"); }},
      {&ContextFilters::include_slash_commands, "Include slash commands", "no-slash-commands",
       [](const ContextBundle& b) {
         return count_of<&ContextBundle::slash_commands>(b, "commands");
       }},
  };
  return questions;
}

int stance_number(ContextStance stance) {
  return static_cast<int>(stance) + 1;
}

}  // namespace

ContextStance parse_stance(std::string_view text) {
  if (auto stance = json::from_spelling<ContextStance>(text)) return *stance;
  throw util::Error(
      fmt::format("invalid stance '{}' — expected auto_approve | prompt | strict", text));
}

ContextStance prompt_for_stance(Console& console, ContextStance current) {
  console.out << "\nStance for this project:\n"
                 "  [1] auto_approve  ship silently while shape unchanged\n"
                 "  [2] prompt        confirm before each delegation\n"
                 "  [3] strict        block unless shape is explicitly approved\n";
  const auto answer =
      ask_line(console, fmt::format("Choice (1-3) [{}]: ", stance_number(current))).value_or("");
  if (answer.empty()) return current;
  if (answer == "1" || answer == "auto_approve") return ContextStance::auto_approve;
  if (answer == "2" || answer == "prompt") return ContextStance::prompt;
  if (answer == "3" || answer == "strict") return ContextStance::strict;
  console.out << fmt::format("(unknown choice '{}'; keeping {})\n", answer,
                             stance_display_name(current));
  return current;
}

ContextFilters prompt_for_filters(Console& console, const ContextFilters& current,
                                  const protocol::ContextBundle& bundle) {
  ContextFilters chosen = current;
  for (const auto& question : filter_questions()) {
    chosen.*question.flag =
        prompt_yes_no(console, question.label, question.detail(bundle), current.*question.flag);
  }
  return chosen;
}

std::string describe_filters(const ContextFilters& filters) {
  std::string text;
  for (const auto& question : filter_questions()) {
    if (filters.*question.flag) continue;
    if (!text.empty()) text += ", ";
    text += question.summary_word;
  }
  return text.empty() ? "include everything" : text;
}

}  // namespace zembric::context
