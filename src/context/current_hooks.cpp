#include "context/current_hooks.hpp"

#include <optional>

#include "context/mcp_discovery.hpp"
#include "context/project_trust.hpp"
#include "platform/profile_folder.hpp"

namespace zembric::context {

std::set<std::string> current_hook_ids(const std::filesystem::path& cwd) {
  std::optional<std::filesystem::path> home;
  try {
    home = platform::profile_folder();
  } catch (...) {
    // No home folder: only the project's own hooks can be found.
  }
  const auto trusted = check_project_commands(cwd).trusted;
  const auto hooks =
      discover_settings_hooks(read_settings_hooks(cwd, home),
                              trusted ? ProjectCommands::include : ProjectCommands::leave_out);
  std::set<std::string> ids;
  for (const auto& hook : hooks) ids.insert(hook.hook_id.to_string());
  return ids;
}

}  // namespace zembric::context
