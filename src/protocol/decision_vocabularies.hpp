#pragma once
// The decisions and stream names that travel inside sealed contents and
// agent-mode payloads, and in the IPC calls that carry the same decisions.

#include <array>
#include <string_view>
#include <type_traits>

namespace zembric::protocol {

// What a hook decided about a tool call: go ahead unchanged, stop it, or go
// ahead with replacement arguments carried beside the decision.
enum class HookDecision { allow, block, modify };

constexpr std::array<std::string_view, 3> vocabulary_spellings(std::type_identity<HookDecision>) {
  return {"allow", "block", "modify"};
}

// The user's answer to a permission request. A session grant is kept by the
// donor for later requests; a permanent refusal is recorded in the user's MCP
// policy.
enum class PermissionDecision { allow_once, allow_for_session, deny_once, deny_forever };

constexpr std::array<std::string_view, 4> vocabulary_spellings(
    std::type_identity<PermissionDecision>) {
  return {"allow_once", "allow_for_session", "deny_once", "deny_forever"};
}

// Which standard stream of a command a chunk of output came from.
enum class StreamSource { stdout_stream, stderr_stream };

constexpr std::array<std::string_view, 2> vocabulary_spellings(std::type_identity<StreamSource>) {
  return {"stdout", "stderr"};
}

}  // namespace zembric::protocol
