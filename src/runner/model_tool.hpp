#pragma once
// The model tools a task can run on, and what differs between them: the
// program, its arguments, what it prints, how it is kept apart from the
// donor's own use of it, and its environment. Everything that asks "which
// tool?" asks the tool's profile.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zembric::runner {

enum class ModelTool { claude, gemini };

struct CliArgsOptions;

// How the tool is kept apart from the donor's own use of it.
enum class ToolIsolation {
  config_folder,  // a configuration folder of its own (CLAUDE_CONFIG_DIR)
  home_folder,    // a home folder of its own, for the task only
};

struct ModelToolProfile {
  // The program looked up on PATH, and the tool's name in logs.
  std::string_view program;
  // Told with a failed start.
  std::string_view install_hint;
  // The whole argument list after the program.
  std::vector<std::string> (*arguments)(const CliArgsOptions& options);
  // The tool prints its own records (a JSON result, stream-json events with
  // its session id and final figures); otherwise all it prints is the
  // model's text.
  bool prints_own_records;
  ToolIsolation isolation;
  // The relayed tools are named in settings in the work folder, which the
  // tool reads from there, besides the MCP configuration file.
  bool relay_settings_in_work_folder;
  // The prompt needs to be told how the task's files are reached.
  bool needs_file_access_preamble;
  // Its login, from this process's environment: the first of
  // `one_login_of` that is set, and each of `passed_variables` that is.
  std::span<const char* const> one_login_of;
  std::span<const char* const> passed_variables;
  std::span<const std::pair<const char*, const char*>> fixed_variables;
};

const ModelToolProfile& profile_of(ModelTool tool);

// The tool named exactly ("claude", "gemini"), if any.
std::optional<ModelTool> tool_named(std::string_view name);

}  // namespace zembric::runner
