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

#include "mcp/hook_registry.hpp"
#include "mcp/mcp_policy.hpp"
#include "protocol/catalog_entries.hpp"
#include "util/time.hpp"

namespace zembric::context {

// Server name to the JSON value that defined it. Never serialised.
using McpServerDefinitions = std::map<std::string, nlohmann::json>;
using McpServerMap = std::map<std::string, nlohmann::json>;

// The "mcpServers" object of ~/.claude/mcp.json, ~/.gemini/settings.json or
// .mcp.json; empty (with a warning for an unreadable or broken file) otherwise.
McpServerMap read_mcp_servers_file(const std::filesystem::path& path);

// The nearest "<tool_folder>/mcp.json" from cwd: its "mcpServers", else its
// "servers" object.
McpServerMap read_tool_mcp_servers(const std::filesystem::path& cwd, std::string_view tool_folder);

// "type" when a string, else "http" with a "url" key, else "stdio".
std::string server_transport(const nlohmann::json& definition);

struct McpDiscovery {
  std::vector<protocol::McpServerEntry> catalog;  // by name
  McpServerDefinitions definitions;               // exactly the catalog's servers
};

// User files first (Claude Code's wins over Gemini's), then the project's
// .mcp.json, .cursor/mcp.json and .vscode/mcp.json, each replacing what came
// before; then the blocked names and the policy's denials are left out.
McpDiscovery discover_mcp_servers(const std::filesystem::path& cwd,
                                  const std::optional<std::filesystem::path>& home,
                                  const std::set<std::string>& blocked_servers,
                                  const mcp::McpPolicy& policy);

// The hook's "timeout" in seconds as milliseconds, saturating at 2^32-1;
// 5000 when absent or not a non-negative integer.
std::uint32_t hook_timeout_ms(const nlohmann::json* timeout);

std::optional<nlohmann::json> read_settings_json(const std::filesystem::path& path);

// The command hooks of a settings value, events in name order, first and
// last seen `now`.
std::vector<mcp::LocalHook> hooks_from_settings(const nlohmann::json& settings,
                                                util::Timestamp now);

// ~/.claude/settings.json's hooks, then the nearest .claude/settings.json's
// (possibly the same file again when cwd lies below home), one per hook id:
// the first wins.
std::vector<mcp::LocalHook> discover_settings_hooks(
    const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& home,
    const std::function<util::Timestamp()>& now = util::now_utc);

}  // namespace zembric::context
