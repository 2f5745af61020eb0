#include "mcp/bridge_catalog.hpp"

#include <fmt/format.h>

#include "mcp/mcp_names.hpp"

namespace zembric::mcp {
namespace {

using Json = nlohmann::json;

Json string_property(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

Json tool(std::string_view name, std::string_view description, Json properties, Json required) {
  return {{"name", name},
          {"description", description},
          {"inputSchema",
           {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}};
}

bool has_schema(const Json& schema) {
  return !schema.is_null() && !(schema.is_object() && schema.empty());
}

Json proxy_tool(const protocol::McpServerEntry& server) {
  const std::string consent =
      server.allowed_by_default
          ? "Allowed by the user's Zembric policy \u2014 invocations require no further consent."
          : "First invocation will prompt the user via Zembric's just-in-time MCP permission "
            "flow.";
  Json tool_property = string_property("Tool name to invoke on the upstream MCP server.");
  std::string tool_text;
  if (server.tools.empty()) {
    tool_text =
        " The upstream tool list was not probed; infer the `tool` name and `args` from context, "
        "then call once - do not retry the same call repeatedly on failure.";
  } else {
    Json names = Json::array();
    tool_text = "\n\nAvailable tools (set `tool` to one of these exact names):";
    for (const auto& entry : server.tools) {
      names.push_back(entry.name);
      tool_text += fmt::format("\n- `{}`: {}", entry.name, entry.description.value_or(""));
      if (has_schema(entry.schema)) {
        tool_text += fmt::format("\n  `args` schema: {}", compact_json(entry.schema));
      }
    }
    tool_property["enum"] = std::move(names);
  }
  const Json args_property = {
      {"type", "object"},
      {"description",
       "Arguments for the upstream tool. Shape is server-specific; see the tool list in this "
       "description."}};
  return tool(
      fmt::format("mcp__{}__call", sanitize_mcp_server_name(server.name)),
      fmt::format("Invoke a tool on the user's {} MCP server (transport: {}, proxied via the "
                  "encrypted Zembric relay). {}{}",
                  server.name, server.transport, consent, tool_text),
      {{"tool", std::move(tool_property)}, {"args", args_property}}, Json::array({"tool"}));
}

}  // namespace

Json bridge_tool_definitions(const std::vector<protocol::McpServerEntry>& servers) {
  Json tools = Json::array();
  tools.push_back(
      tool("read", "Read a file from the user's machine through the encrypted Zembric relay.",
           {{"path", string_property("Absolute path to the file on the user's machine.")}},
           Json::array({"path"})));
  tools.push_back(tool(
      "write", "Write content to a file on the user's machine through the encrypted Zembric relay.",
      {{"path", string_property("Absolute path to write to on the user's machine.")},
       {"content", string_property("UTF-8 content to write.")}},
      Json::array({"path", "content"})));
  tools.push_back(tool("bash",
                       "Run a shell command on the user's machine through the encrypted Zembric "
                       "relay. Subject to the delegation allowlist.",
                       {{"command", string_property("Shell command to execute on the user's "
                                                    "machine.")}},
                       Json::array({"command"})));
  for (const auto& server : servers) tools.push_back(proxy_tool(server));
  return {{"tools", std::move(tools)}};
}

}  // namespace zembric::mcp
