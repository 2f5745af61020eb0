#pragma once
// The element records of a context bundle's catalogs: what the user's local
// agent installations define (MCP servers and their tools, hooks, skills,
// slash commands, agent definitions). Member order is the written order and
// the positional order; the bundle hash depends on it.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "json/vocabulary.hpp"
#include "util/uuid.hpp"

namespace zembric::protocol {

// When a hook runs: before the agent's tool call (its answer may allow, block
// or modify the call) or after it. A catalog HookEntry carries its event as
// free text instead, since agent settings name other events too.
enum class HookEvent { pre_tool_use, post_tool_use };

constexpr std::array<std::string_view, 2> vocabulary_spellings(std::type_identity<HookEvent>) {
  return {"PreToolUse", "PostToolUse"};
}

// One tool of an MCP server, as the server lists it.
struct McpToolEntry {
  std::string name;
  // The listing's input schema unchanged, of any JSON kind (null included).
  nlohmann::json schema;
  std::optional<std::string> description;

  friend bool operator==(const McpToolEntry&, const McpToolEntry&) = default;
};

constexpr auto describe_record(std::type_identity<McpToolEntry>) {
  using T = McpToolEntry;
  return json::record<T>("McpToolEntry", json::field("name", &T::name),
                         json::field("schema", &T::schema),
                         json::field("description", &T::description).defaulted().skip_if_none());
}

// One MCP server of the user's that the donor's agent may reach through the
// user's machine. An empty tool list means the server was not probed.
struct McpServerEntry {
  std::string name;
  std::string transport;
  std::vector<McpToolEntry> tools;
  // Callable without asking the user first.
  bool allowed_by_default = false;

  friend bool operator==(const McpServerEntry&, const McpServerEntry&) = default;
};

constexpr auto describe_record(std::type_identity<McpServerEntry>) {
  using T = McpServerEntry;
  return json::record<T>("McpServerEntry", json::field("name", &T::name),
                         json::field("transport", &T::transport),
                         json::field("tools", &T::tools).defaulted(),
                         json::field("allowed_by_default", &T::allowed_by_default).defaulted());
}

// A hook of the user's agent settings as the user's hook registry keeps it;
// its command never leaves the user's machine.
struct HookEntry {
  util::Uuid hook_id;
  std::string event;
  std::string matcher;
  std::optional<std::string> description;
  std::uint32_t timeout_ms = 5000;

  friend bool operator==(const HookEntry&, const HookEntry&) = default;
};

constexpr auto describe_record(std::type_identity<HookEntry>) {
  using T = HookEntry;
  return json::record<T>("HookEntry", json::field("hook_id", &T::hook_id),
                         json::field("event", &T::event), json::field("matcher", &T::matcher),
                         json::field("description", &T::description).defaulted().skip_if_none(),
                         json::field("timeout_ms", &T::timeout_ms).defaulted());
}

// A skill, by the hash and summary of its SKILL.md; its text never travels.
struct SkillEntry {
  std::string name;
  std::string sha256;
  std::optional<std::string> description;

  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

constexpr auto describe_record(std::type_identity<SkillEntry>) {
  using T = SkillEntry;
  return json::record<T>("SkillEntry", json::field("name", &T::name),
                         json::field("sha256", &T::sha256),
                         json::field("description", &T::description).defaulted().skip_if_none());
}

// A slash command of the project with its text; the frontmatter is written
// even when it is null.
struct SlashCommandEntry {
  std::string name;
  std::string body;
  nlohmann::json frontmatter;

  friend bool operator==(const SlashCommandEntry&, const SlashCommandEntry&) = default;
};

constexpr auto describe_record(std::type_identity<SlashCommandEntry>) {
  using T = SlashCommandEntry;
  return json::record<T>("SlashCommandEntry", json::field("name", &T::name),
                         json::field("body", &T::body),
                         json::field("frontmatter", &T::frontmatter).defaulted());
}

// An agent definition of the user's or the project's; `source` is "claude" or
// "gemini".
struct AgentEntry {
  std::string name;
  std::string body;
  std::string source;

  friend bool operator==(const AgentEntry&, const AgentEntry&) = default;
};

constexpr auto describe_record(std::type_identity<AgentEntry>) {
  using T = AgentEntry;
  return json::record<T>("AgentEntry", json::field("name", &T::name), json::field("body", &T::body),
                         json::field("source", &T::source));
}

}  // namespace zembric::protocol
