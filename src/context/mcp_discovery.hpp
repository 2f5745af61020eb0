#pragma once
// The MCP servers and hooks of the user's agent set-ups. Only a server's name
// and transport travel; its definition (command, arguments, environment,
// URL) stays on this machine for the tool probe. Hooks travel without their
// commands: the command is kept in the local hook registry and run here when
// the donor asks for the hook by its id.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/command_words.hpp"
#include "mcp/hook_registry.hpp"
#include "mcp/mcp_policy.hpp"
#include "protocol/catalog_entries.hpp"
#include "util/time.hpp"

namespace zembric::context {

// Server name to the JSON value that defined it. Never serialised.
using McpServerDefinitions = std::map<std::string, nlohmann::json>;
using McpServerMap = std::map<std::string, nlohmann::json>;

// The "mcpServers" object of ~/.claude.json, ~/.claude/mcp.json,
// ~/.gemini/settings.json or .mcp.json; empty (with a warning for an
// unreadable or broken file) otherwise.
McpServerMap read_mcp_servers_file(const std::filesystem::path& path);

// The nearest "<tool_folder>/mcp.json" from cwd: its "mcpServers", else its
// "servers" object.
McpServerMap read_tool_mcp_servers(const std::filesystem::path& cwd, std::string_view tool_folder);

// "type" when a string, else "http" with a "url" key, else "stdio".
std::string server_transport(const nlohmann::json& definition);

// Whether the definitions of the project's own files take part. A project's
// stdio servers and hooks run commands on this machine; until the user has
// trusted the project's command list they are left out, and a server name
// they would have replaced keeps its user-level definition.
enum class ProjectCommands { leave_out, include };

// One MCP configuration file that exists, with its servers.
struct McpConfigFile {
  std::filesystem::path path;
  // Found by the walk from cwd, or the person's entry for this very
  // project: its servers replace earlier definitions.
  bool nearest = false;
  // Found by the walk outside the home folder: the project's, not the user's.
  bool project = false;
  McpServerMap servers;
  // For ~/.claude.json's entry of one project ("local" servers, as Claude
  // Code calls them): that project's key in its "projects" object.
  std::optional<std::string> project_entry = std::nullopt;
  // A person's file read for a project that a chat there may edit (one that
  // does not hold the home folder): that folder, and the names of the
  // file's stdio servers whose definition names a path in it, it, or a
  // folder that holds it (definition_named_paths). What the agent writes there would run in them,
  // so they are the project's commands as much as its own files' servers are: trusted with them,
  // left out until then, and started within the same bounds.
  std::optional<std::filesystem::path> project_folder = std::nullopt;
  std::set<std::string> project_servers = {};
};

// Whether the server `name` of `file` is one of the project's commands: the
// file is the project's, or it is a person's server that runs from the
// project (McpConfigFile::project_servers).
bool is_project_server(const McpConfigFile& file, const std::string& name);

// The servers where Claude Code keeps them, and the other tools' files, in
// merge order, those found: first the person's own for every project
// (~/.claude.json's "mcpServers", ~/.claude/mcp.json, ~/.gemini/settings.json;
// of a name the first wins), then the nearest .mcp.json, .cursor/mcp.json
// and .vscode/mcp.json, then ~/.claude.json's entry for the project at cwd
// (each later one replacing). So, as Claude Code ranks them, a server the
// person added for this project alone wins over the project's, which wins
// over the person's own for every project. The person's servers that run
// from cwd are marked (McpConfigFile::project_servers) when a chat in cwd
// may edit it.
std::vector<McpConfigFile> read_mcp_config_files(const std::filesystem::path& cwd,
                                                 const std::optional<std::filesystem::path>& home);

// The files `files` were read from, as a person finds them: the home folder
// as "~", ~/.claude.json's project entry named.
std::vector<std::string> mcp_config_file_labels(const std::vector<McpConfigFile>& files,
                                                const std::optional<std::filesystem::path>& home);

// Where the stdio server `name` that `file` defines as `definition` starts:
// its "cwd", taken against the file's folder when relative; else, for a
// project's file, the project folder (the one holding .mcp.json, .cursor or
// .vscode); for the person's entry of one project in ~/.claude.json, that
// project, where the model tool starts it; for another server of the
// person's that runs from the project, the project; else nothing: where
// this machine places it.
std::optional<std::filesystem::path> server_folder(const McpConfigFile& file,
                                                   const std::string& name,
                                                   const nlohmann::json& definition);

// Every path the stdio server `name` that `file` defines as `definition`
// names (server_named_paths), relative ones taken where it starts: in its
// server_folder, else in the folder this machine places it in
// (platform::kServersFolderName). Empty for one without a program.
std::vector<FileWord> definition_named_paths(const McpConfigFile& file, const std::string& name,
                                             const nlohmann::json& definition,
                                             const std::filesystem::path& home);

struct McpDiscovery {
  std::vector<protocol::McpServerEntry> catalog;  // by name
  // Exactly the catalog's servers, each "cwd" set to its server_folder.
  McpServerDefinitions definitions;
};

// User files first (Claude Code's wins over Gemini's), then the project's
// .mcp.json, .cursor/mcp.json and .vscode/mcp.json, each replacing what came
// before; then the blocked names and the policy's denials are left out.
McpDiscovery discover_mcp_servers(const std::vector<McpConfigFile>& files,
                                  const std::set<std::string>& blocked_servers,
                                  const mcp::McpPolicy& policy, ProjectCommands project_commands);

// The hook's "timeout" in seconds as milliseconds, saturating at 2^32-1;
// 5000 when absent or not a non-negative integer.
std::uint32_t hook_timeout_ms(const nlohmann::json* timeout);

std::optional<nlohmann::json> read_settings_json(const std::filesystem::path& path);

// The command hooks of a settings value, events in name order, first and
// last seen `now`.
std::vector<mcp::LocalHook> hooks_from_settings(const nlohmann::json& settings,
                                                util::Timestamp now);

// One of a project's settings files, with its command hooks.
struct ProjectSettingsFile {
  std::filesystem::path path;
  std::vector<mcp::LocalHook> hooks;
};

// The settings files of a project that define hooks, in the order their
// hooks run: the shared one, then the person's own for the project, which
// the model tool reads beside it and which stays out of the repository.
inline constexpr std::string_view kProjectSettingsFiles[] = {"settings.json",
                                                             "settings.local.json"};

struct SettingsHooks {
  std::vector<mcp::LocalHook> user;  // ~/.claude/settings.json
  // Of each of kProjectSettingsFiles, the nearest in a .claude folder from
  // cwd, when it is not in the home folder, in that order.
  std::vector<ProjectSettingsFile> project;
};

// The command hooks of ~/.claude/settings.json and of the nearest
// .claude/settings.json and .claude/settings.local.json from cwd (a walk
// that reaches the home folder first finds the user's own folder, whose
// files are not the project's).
SettingsHooks read_settings_hooks(const std::filesystem::path& cwd,
                                  const std::optional<std::filesystem::path>& home,
                                  const std::function<util::Timestamp()>& now = util::now_utc);

// The user's hooks, then the project's when they take part; one per hook id,
// the first wins.
std::vector<mcp::LocalHook> discover_settings_hooks(const SettingsHooks& hooks,
                                                    ProjectCommands project_commands);

// Whether `folder` is the home folder, by its components or, failing that, as
// the same folder on disk.
bool is_home_folder(const std::filesystem::path& folder,
                    const std::optional<std::filesystem::path>& home);

}  // namespace zembric::context
