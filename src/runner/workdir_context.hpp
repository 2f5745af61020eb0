#pragma once
// Turns the parts of a requester's context bundle that a command-line agent
// can use into files in the task's private work folder and text in front of
// the prompt: subagent definitions in ".claude/agents" and ".gemini/agents",
// the instruction files joined into "zembric-system-prompt.md", and the prior
// conversation as a fenced preamble. Problems only make the result smaller.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/context_bundle.hpp"

namespace zembric::runner {

inline constexpr std::string_view kSystemPromptFileName = "zembric-system-prompt.md";

struct WorkdirContext {
  std::string prompt;
  std::optional<std::filesystem::path> system_prompt_file;
};

// ASCII letters, digits and "-" stay; every other character (UTF-8 sequence)
// becomes one "_", so a name never leads out of its agent folder.
std::string sanitize_agent_file_stem(std::string_view name);

// The instruction sections joined, or nothing when all four are empty.
std::optional<std::string> build_system_prompt(const protocol::SystemInstructions& instructions);

// The prior conversation fenced in front of the prompt (unchanged without it).
std::string prepend_history(const std::vector<protocol::HistoryMessage>& history,
                            std::string_view prompt);

// Blocking file work: call it through async::run_blocking.
WorkdirContext apply_context_bundle_to_workdir(std::string prompt,
                                               std::optional<protocol::ContextBundle> bundle,
                                               const std::filesystem::path& work_dir);

}  // namespace zembric::runner
