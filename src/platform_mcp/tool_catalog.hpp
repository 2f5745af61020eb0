#pragma once
// The 17 tools that tools/list offers: names, descriptions that tell the
// host's model when to call each one, and input schemas. The schemas are
// advice to the host; the handlers check their arguments themselves.

#include <nlohmann/json.hpp>
#include <string_view>

namespace zembric::platform_mcp {

nlohmann::json mcp_tool_definition(std::string_view name, std::string_view description,
                                   nlohmann::json input_schema);

// The definitions in their fixed order, built afresh on every call.
nlohmann::json mcp_server_tool_definitions();

}  // namespace zembric::platform_mcp
