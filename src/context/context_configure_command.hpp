#pragma once
// `context configure`: sets a project's stance, include filters and approved
// shape from options, asking on the console what no option settles when
// standard input is a terminal.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "context/console_prompt.hpp"
#include "context/project_bundle.hpp"

namespace zembric::context {

struct ConfigureOptions {
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> stance;
  bool no_history = false;
  bool no_mcp = false;
  bool no_hooks = false;
  bool no_skills = false;
  bool no_slash_commands = false;
  bool no_claude_md = false;
  bool no_user_global = false;
  bool approve = false;
  bool reset = false;
};

// `interactive`: whether questions may be asked (standard input is a
// terminal). Writes the summary to the console.
async::Task<void> run_context_configure(ConfigureOptions options, bool interactive,
                                        std::shared_ptr<Console> console,
                                        ProjectBundleSource source);

}  // namespace zembric::context
