#pragma once
// The tool list of the MCP bridge: the three built-in tools that act on the
// user's machine, then one proxy tool per MCP server of the user's catalog,
// whose description carries all the agent learns of that server.

#include <nlohmann/json.hpp>
#include <vector>

#include "protocol/catalog_entries.hpp"

namespace zembric::mcp {

// {"tools": [...]}: read, write, bash, then "mcp__{server}__call" per server
// in catalog order.
nlohmann::json bridge_tool_definitions(const std::vector<protocol::McpServerEntry>& servers);

}  // namespace zembric::mcp
