#pragma once
// The `mcp` commands: edit and show the MCP server policy file. They work on
// the local file only. Each returns the text to print.

#include <string>
#include <vector>

#include "mcp/mcp_policy.hpp"

namespace zembric::mcp {

// `mcp allow` / `mcp deny`: a rule per name, names as typed.
std::string set_mcp_server_rules(const std::vector<std::string>& servers, McpServerRule rule);
// `mcp unset`: removes the names' rules.
std::string unset_mcp_server_rules(const std::vector<std::string>& servers);
// `mcp default`: `stance` is "allow", "deny" or "prompt".
std::string set_mcp_default_stance(const std::string& stance);
// `mcp list`: never writes and never fails.
std::string mcp_policy_listing();

}  // namespace zembric::mcp
