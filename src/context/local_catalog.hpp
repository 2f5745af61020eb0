#pragma once
// What the user has installed at user level for Claude Code and Gemini (MCP
// servers, agents, skills), independent of any project: the catalog the user
// shares with the service to choose what travels, and the MCP server
// definitions the probe command and the donor agent's MCP calls start.
// Nothing here fails or logs: a missing or broken source contributes nothing.

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembric::context {

struct LocalCatalogItem {
  std::string name;         // never empty
  std::string type;         // "mcp", "agent" or "skill"
  std::string source;       // "claude" or "gemini"
  std::string description;  // empty when none was found; always for "mcp"

  friend bool operator==(const LocalCatalogItem&, const LocalCatalogItem&) = default;
};

struct LocalMcpServerSpec {
  std::string name;
  std::string source;
  std::optional<std::string> command;
  std::vector<std::string> args;           // the string elements only
  std::map<std::string, std::string> env;  // the string values only
  std::optional<std::string> url;
  // Its "cwd", taken against its file's folder when relative.
  std::optional<std::string> folder = std::nullopt;

  friend bool operator==(const LocalMcpServerSpec&, const LocalMcpServerSpec&) = default;
};

// USERPROFILE, else HOME; a variable that is set counts even when empty.
std::optional<std::filesystem::path> catalog_home_folder();

// The value of the first "key:" line among the first 40, trimmed and without
// surrounding double quotes.
std::optional<std::string> frontmatter_value(std::string_view text, std::string_view key);

// Servers of ~/.claude.json and ~/.gemini/settings.json, then agents of
// ~/.claude/agents and ~/.gemini/agents, then skills of ~/.claude/skills and
// ~/.agents/skills; in that order, nothing merged.
std::vector<LocalCatalogItem> collect_local_catalog();
std::vector<LocalCatalogItem> collect_local_catalog(const std::filesystem::path& home);

// ~/.claude.json's servers, then ~/.gemini/settings.json's, each by name.
std::vector<LocalMcpServerSpec> collect_local_stdio_mcp_servers();
std::vector<LocalMcpServerSpec> collect_local_stdio_mcp_servers(const std::filesystem::path& home);

// {"description"?, "name", "source", "type"}; description only when not empty.
nlohmann::json catalog_item_to_json(const LocalCatalogItem& item);

}  // namespace zembric::context
