#pragma once
// The snapshot of a project's context that travels with a delegation, and its
// bundle hash: the lowercase hex SHA-256 of the canonical compact JSON, by
// which a turn delta names its base. Reading a bundle in canonical form and
// writing it again gives the same bytes, which is what lets the donor recompute
// the hash the user side took before sealing.

#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "protocol/catalog_entries.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::protocol {

// The program and command that built a bundle ("cli-chat", "ctx-show", ...).
struct ClientInfo {
  std::string kind;
  std::string version;
  std::optional<std::string> session_id;

  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

constexpr auto describe_record(std::type_identity<ClientInfo>) {
  using T = ClientInfo;
  return json::record<T>("ClientInfo", json::field("kind", &T::kind),
                         json::field("version", &T::version),
                         json::field("session_id", &T::session_id).skip_if_none());
}

// The instruction files; a missing file is an empty text.
struct SystemInstructions {
  std::string claude_md;
  std::string user_global;
  std::string agents_md;
  std::string gemini_md;

  friend bool operator==(const SystemInstructions&, const SystemInstructions&) = default;
};

constexpr auto describe_record(std::type_identity<SystemInstructions>) {
  using T = SystemInstructions;
  return json::record<T>("SystemInstructions", json::field("claude_md", &T::claude_md).defaulted(),
                         json::field("user_global", &T::user_global).defaulted(),
                         json::field("agents_md", &T::agents_md).defaulted(),
                         json::field("gemini_md", &T::gemini_md).defaulted());
}

struct HistoryMessage {
  std::string role;
  std::string content;
  std::optional<nlohmann::json> tool_calls;
  std::optional<util::Timestamp> ts;

  friend bool operator==(const HistoryMessage&, const HistoryMessage&) = default;
};

constexpr auto describe_record(std::type_identity<HistoryMessage>) {
  using T = HistoryMessage;
  return json::record<T>("HistoryMessage", json::field("role", &T::role),
                         json::field("content", &T::content),
                         json::field("tool_calls", &T::tool_calls).skip_if_none(),
                         json::field("ts", &T::ts).skip_if_none());
}

struct WorkdirInfo {
  std::string root;
  std::string project_name;

  friend bool operator==(const WorkdirInfo&, const WorkdirInfo&) = default;
};

constexpr auto describe_record(std::type_identity<WorkdirInfo>) {
  using T = WorkdirInfo;
  return json::record<T>("WorkdirInfo", json::field("root", &T::root),
                         json::field("project_name", &T::project_name).defaulted());
}

struct ContextBundle {
  std::string bundle_version;
  util::Timestamp created_at;
  // Set only on the base of a chat session; its turn deltas repeat it.
  std::optional<util::Uuid> session_id;
  ClientInfo client;
  SystemInstructions system_instructions;
  std::vector<HistoryMessage> conversation_history;  // oldest first
  std::vector<McpServerEntry> mcp_catalog;
  std::vector<HookEntry> hook_catalog;
  std::vector<SkillEntry> skills;
  std::vector<SlashCommandEntry> slash_commands;
  std::vector<AgentEntry> agents;
  WorkdirInfo workdir;

  friend bool operator==(const ContextBundle&, const ContextBundle&) = default;
};

constexpr auto describe_record(std::type_identity<ContextBundle>) {
  using T = ContextBundle;
  return json::record<T>("ContextBundle", json::field("bundle_version", &T::bundle_version),
                         json::field("created_at", &T::created_at),
                         json::field("session_id", &T::session_id).skip_if_none(),
                         json::field("client", &T::client),
                         json::field("system_instructions", &T::system_instructions).defaulted(),
                         json::field("conversation_history", &T::conversation_history).defaulted(),
                         json::field("mcp_catalog", &T::mcp_catalog).defaulted(),
                         json::field("hook_catalog", &T::hook_catalog).defaulted(),
                         json::field("skills", &T::skills).defaulted(),
                         json::field("slash_commands", &T::slash_commands).defaulted(),
                         json::field("agents", &T::agents).defaulted(),
                         json::field("workdir", &T::workdir).defaulted());
}

// The canonical compact JSON: what is sealed into a task envelope and hashed.
std::string write_context_bundle(const ContextBundle& bundle);

// One member or element per line, two spaces per level: `bundle.json` of the
// context archive. Same members, order and value forms as the compact form.
std::string write_context_bundle_indented(const ContextBundle& bundle);

ContextBundle read_context_bundle(std::string_view text);

// 64 lowercase hex characters: SHA-256 of the canonical compact JSON.
std::string context_bundle_sha256(const ContextBundle& bundle);

// SHA-256 of bytes as 64 lowercase hex characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace zembric::protocol
