#pragma once
// One build of a project's context bundle, for every caller (the context
// commands, the archive export and the task-envelope builders). A build reads
// the user's files synchronously and never fails: a source that is missing,
// unreadable or malformed is logged and leaves its part of the bundle empty.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/mcp_discovery.hpp"
#include "protocol/context_bundle.hpp"
#include "util/time.hpp"

namespace zembric::context {

inline constexpr std::uint64_t kDefaultInstructionCap = 262144;
inline constexpr std::uint64_t kDefaultHistoryMessages = 50;

// What the user's travel selections keep at home, by name.
struct TravelBlocks {
  std::set<std::string> mcp_servers;
  std::set<std::string> agents;
};

// From the last pulled travel selections; nothing when there are none.
TravelBlocks load_travel_blocks();

struct BundleBuildOptions {
  // Used exactly as given: not made absolute or canonical.
  std::filesystem::path cwd;
  protocol::ClientInfo client;
  // The Claude Code session whose transcript becomes the history.
  std::optional<std::string> session_id;
  std::uint64_t max_bytes = kDefaultInstructionCap;
  std::uint64_t max_history_messages = kDefaultHistoryMessages;
};

// What a build takes from outside the project folder.
struct BundleSources {
  // Without one, every user-level source is skipped.
  std::optional<std::filesystem::path> home;
  mcp::McpPolicy policy = mcp::builtin_mcp_policy();
  TravelBlocks travel_blocks;
  std::function<util::Timestamp()> now = util::now_utc;
  // Whether the user trusted the project's command list (project key,
  // digest). Nothing is trusted unless said: a project's servers and hooks
  // then stay out of the bundle.
  std::function<bool(std::string_view project_key, std::string_view digest)>
      project_commands_trusted = [](std::string_view, std::string_view) { return false; };
};

struct BuiltBundle {
  protocol::ContextBundle bundle;
  McpServerDefinitions mcp_definitions;
};

// The sources in their fixed order; each one's failure leaves only its own
// part empty. The hooks found are merged into `registry` (in memory). The
// stdio servers and hooks of the project's own files take part only when
// their list is trusted; otherwise a warning names them and how to trust them.
BuiltBundle collect_context_bundle(BundleBuildOptions options, BundleSources sources,
                                   mcp::HookRegistry& registry);

// The bundle of the project at options.cwd with the user's MCP policy, travel
// selections, project trust and home folder; registers the hooks found in the
// saved hook registry (under its lock, so builds at the same time lose no
// hook; a build that found none leaves the file alone). Never fails.
BuiltBundle build_context_bundle(BundleBuildOptions options);

// The folder's last component as text; empty for a root, "..", or a name that
// is not UTF-8.
std::string project_name_of(const std::filesystem::path& cwd);

}  // namespace zembric::context
