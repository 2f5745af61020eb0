#include "context/current_commands.hpp"

#include <fmt/format.h>

#include <optional>

#include "context/bundle_files.hpp"
#include "context/context_prefs.hpp"
#include "context/mcp_discovery.hpp"
#include "context/mcp_probe.hpp"
#include "context/project_trust.hpp"
#include "platform/profile_folder.hpp"

namespace zembric::context {

namespace fs = std::filesystem;

CurrentCommands current_commands(const fs::path& cwd) {
  std::optional<fs::path> home;
  try {
    home = platform::profile_folder();
  } catch (...) {
    // No home folder: only the project's own commands can be found.
  }
  std::error_code error;
  fs::path folder = fs::absolute(cwd, error);
  folder = error ? cwd : folder.lexically_normal();

  const auto mcp_files = read_mcp_config_files(cwd, home);
  const auto settings = read_settings_hooks(cwd, home);
  const auto commands = project_commands(mcp_files, settings);
  const bool trusted =
      commands.empty() || trusts_project_commands(load_project_trust(), project_key_for_path(cwd),
                                                  project_commands_digest(commands));
  const auto stance = trusted ? ProjectCommands::include : ProjectCommands::leave_out;

  CurrentCommands out;
  for (const auto& hook : settings.user) {
    const auto id = hook.hook_id.to_string();
    out.hooks.try_emplace(id, folder);
    if (home) out.hook_files.try_emplace(id, *home / ".claude" / "settings.json");
  }
  for (const auto& file : settings.project) {
    const fs::path project = project_folder_of(file.path);
    for (const auto& hook : file.hooks) {
      const auto id = hook.hook_id.to_string();
      if (out.hooks.contains(id)) continue;
      if (trusted) {
        out.hooks.emplace(id, project);
        out.hook_files.emplace(id, file.path);
        out.project_hooks.insert(id);
      } else {
        out.untrusted_hooks.insert(id);
      }
    }
  }
  // Whether a server may start is the policy's and the travel selections'
  // to say, asked before this; here only its definition counts.
  mcp::McpPolicy every_server;
  every_server.default_stance = mcp::McpStance::allow;
  auto discovery = discover_mcp_servers(mcp_files, {}, every_server, stance);
  out.servers = mcp_probe_specs(discovery.catalog, discovery.definitions, folder);
  out.project_servers = project_server_names(mcp_files);
  if (!trusted) {
    for (const auto& command : commands) {
      if (command.kind == "mcp_server") out.untrusted_servers.insert(command.name);
    }
  }
  return out;
}

std::set<std::string> project_server_names(const std::vector<McpConfigFile>& files) {
  // Whose definition of each name starts, ranked as a bundle build ranks
  // them: of the person's files for every project the first, then each
  // nearer file's replacing it.
  std::map<std::string, bool> projects;
  for (const auto& file : files) {
    for (const auto& [name, definition] : file.servers) {
      const bool project = is_project_server(file, name) && server_transport(definition) == "stdio";
      if (file.nearest) {
        projects.insert_or_assign(name, project);
      } else {
        projects.emplace(name, project);
      }
    }
  }
  std::set<std::string> names;
  for (const auto& [name, project] : projects) {
    if (project) names.insert(name);
  }
  return names;
}

std::string changed_since_trusted(std::string_view what) {
  return fmt::format(
      "{} of this project changed since it was trusted (its definition or a file it would "
      "load); it stays off until the user trusts it again with `zembric context configure`",
      what);
}

}  // namespace zembric::context
