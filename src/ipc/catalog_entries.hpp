#pragma once
// The context-bundle catalog entries that travel in the `mcp.get_catalog`
// result: MCP servers with their tools, and hooks. Members with a default may
// be left out when read, also off the end of the positional form.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ipc/uuid_text.hpp"
#include "json/record.hpp"

namespace zembric::ipc {

struct McpToolEntry {
  std::string name;
  // The tool's input schema as its server lists it; null is a valid schema.
  nlohmann::json schema;
  std::optional<std::string> description;
  friend bool operator==(const McpToolEntry&, const McpToolEntry&) = default;
};

constexpr auto describe_record(std::type_identity<McpToolEntry>) {
  using R = McpToolEntry;
  return json::record<R>("McpToolEntry", json::field("name", &R::name),
                         json::field("schema", &R::schema),
                         json::field("description", &R::description).defaulted().skip_if_none());
}

struct McpServerEntry {
  std::string name;
  std::string transport;
  // Empty when the server was never probed.
  std::vector<McpToolEntry> tools;
  bool allowed_by_default = false;
  friend bool operator==(const McpServerEntry&, const McpServerEntry&) = default;
};

constexpr auto describe_record(std::type_identity<McpServerEntry>) {
  using R = McpServerEntry;
  return json::record<R>("McpServerEntry", json::field("name", &R::name),
                         json::field("transport", &R::transport),
                         json::field("tools", &R::tools).defaulted(),
                         json::field("allowed_by_default", &R::allowed_by_default).defaulted());
}

struct HookEntry {
  Uuid hook_id;
  // Free text: any event name of the agent's settings, not only the two the
  // bridge acts on.
  std::string event;
  std::string matcher;
  std::optional<std::string> description;
  std::uint32_t timeout_ms = 5000;
  friend bool operator==(const HookEntry&, const HookEntry&) = default;
};

constexpr auto describe_record(std::type_identity<HookEntry>) {
  using R = HookEntry;
  return json::record<R>("HookEntry", json::field("hook_id", &R::hook_id),
                         json::field("event", &R::event), json::field("matcher", &R::matcher),
                         json::field("description", &R::description).defaulted().skip_if_none(),
                         json::field("timeout_ms", &R::timeout_ms).defaulted());
}

}  // namespace zembric::ipc
