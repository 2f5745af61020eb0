#pragma once
// Names and texts shared by the bridge and the client side of the MCP proxy.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zembric::mcp {

// The middle of a proxy tool name "mcp__{}__call": ASCII letters, digits, '-'
// and '_' kept, every other character (whatever its length) one '_';
// "unnamed" for an empty name.
std::string sanitize_mcp_server_name(std::string_view name);

// The text of a tools/call result: its content items' `text` members joined by
// line feeds, or else the compact JSON of the whole value.
std::string mcp_result_text(const nlohmann::json& result);

// Compact JSON with sorted keys, invalid UTF-8 replaced.
std::string compact_json(const nlohmann::json& value);

}  // namespace zembric::mcp
