#pragma once
// The user's per-server MCP decisions, kept in "mcp-policy.json" in the
// product folder: whether a server travels with a delegation and whether a
// donor's call to it needs the user's answer. Nothing is cached: every user
// loads the file when it needs a decision.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/record.hpp"
#include "json/vocabulary.hpp"

namespace zembric::mcp {

enum class McpStance { allow, deny, prompt };
constexpr std::array<std::string_view, 3> vocabulary_spellings(std::type_identity<McpStance>) {
  return {"allow", "deny", "prompt"};
}

enum class McpServerRule { allow, deny };
constexpr std::array<std::string_view, 2> vocabulary_spellings(std::type_identity<McpServerRule>) {
  return {"allow", "deny"};
}

// "Allow", "Deny", "Prompt": how the console shows these values.
std::string_view display_name(McpStance stance);
std::string_view display_name(McpServerRule rule);

// Without a stance of the user's own (no file, a file without one, a file
// that cannot be used) every server asks: only the user's word grants.
struct McpPolicy {
  std::string version = "1.0";
  McpStance default_stance = McpStance::prompt;
  std::map<std::string, McpServerRule> servers;

  friend bool operator==(const McpPolicy&, const McpPolicy&) = default;
};

constexpr auto describe_record(std::type_identity<McpPolicy>) {
  using T = McpPolicy;
  return json::record<T>("McpPolicy", json::field("version", &T::version).defaulted(),
                         json::field("default_stance", &T::default_stance).defaulted(),
                         json::field("servers", &T::servers).defaulted());
}

// The record used when there is no usable file: empty version, stance prompt,
// no rules.
McpPolicy builtin_mcp_policy();

// The decision for one server: its rule when it has one (names compared byte
// for byte), else the default stance.
McpStance decide_mcp_server(const McpPolicy& policy, std::string_view server);

// "mcp-policy.json" in the product folder (created when missing).
std::filesystem::path mcp_policy_path();

enum class McpPolicySource {
  file,      // read from the file
  absent,    // no file: the built-in default
  unusable,  // a file that cannot be read or parsed, or no product folder
};

struct LoadedMcpPolicy {
  McpPolicy policy;
  McpPolicySource source = McpPolicySource::absent;
  std::string problem;  // why the file is unusable
};

// Loads the file, never failing. An unusable file reads as the built-in
// default, as a missing one does, and a warning names the file.
LoadedMcpPolicy read_mcp_policy();
McpPolicy load_mcp_policy();

// Writes the policy in its pretty form through a temporary file and a rename
// and returns the path written. Throws with context.
std::filesystem::path save_mcp_policy(const McpPolicy& policy);

// Load, change, save under the file's advisory lock, so concurrent editors
// lose no rule. Refuses (util::Error) to replace an unusable file: the user's
// rules in it would be lost. Returns the path written.
std::filesystem::path edit_mcp_policy(const std::function<void(McpPolicy&)>& change);

// The pretty text of the file.
std::string mcp_policy_text(const McpPolicy& policy);

}  // namespace zembric::mcp
