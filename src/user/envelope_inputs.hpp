#pragma once
// What the task-envelope builder draws on besides the submission: where
// bundles come from, the context gate, the policy keys
// (its seams, which tests replace), and what it keeps between builds for the
// life of the process (the content policy, the escrow key, the turn-delta
// bases).

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_reach/edit_folder_turns.hpp"
#include "async/runtime.hpp"
#include "context/bundle_builder.hpp"
#include "context/context_prefs.hpp"
#include "protocol/context_bundle.hpp"
#include "user/content_policy.hpp"
#include "user/turn_base_cache.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

struct UserDaemonState;

struct EnvelopeSources {
  // Builds the bundle and fills its MCP tool lists by probing the servers
  // (reusing a list probed within the last minutes); the servers'
  // definitions come with it.
  std::function<async::Task<context::BuiltBundle>(context::BundleBuildOptions)> build_bundle;
  // Lets a full bundle of `project` go (filtered in place) or throws the
  // rejection. Unset, the envelope builder asks the context gate
  // (gate_context_bundle): the gate works on the daemon's state, which holds
  // these sources, so only the builder above both can name it.
  std::function<async::Task<void>(UserDaemonState& state, util::Uuid delegation_id,
                                  std::filesystem::path project, protocol::ContextBundle& bundle)>
      gate;
  // The include filters of `project`, for a turn delta (which the gate does
  // not see).
  std::function<async::Task<context::ContextFilters>(std::filesystem::path project)>
      project_filters;
  // The folder a chat session's bundle describes when the chat names none:
  // the daemon's own.
  std::function<std::filesystem::path()> daemon_folder;
  // The service's content-policy signing keys.
  std::span<const std::string_view> policy_keys;
};

// The project bundles of the user's files (probing their MCP servers, whose
// tool lists these sources keep for a while, each in its turn among
// `turns`), the daemon's working folder and the built-in policy keys; the
// filters from the project's context preferences. The gate is left unset.
EnvelopeSources default_envelope_sources(std::shared_ptr<agent_reach::EditFolderTurns> turns);

inline constexpr std::chrono::seconds kContentPolicyFresh{300};

class EnvelopeCaches {
 public:
  using Clock = std::chrono::steady_clock;
  struct Policy {
    Clock::time_point fetched_at;
    ContentPolicy policy;
  };

  std::optional<Policy> content_policy() const;
  void set_content_policy(Policy policy);
  std::optional<std::string> escrow_key() const;
  void set_escrow_key(std::string key);

  // The base bundle each chat session's donor holds.
  TurnBaseCache turn_bases;

 private:
  mutable std::mutex policy_mutex_;
  std::optional<Policy> policy_;
  mutable std::mutex escrow_mutex_;
  std::optional<std::string> escrow_key_;
};

}  // namespace zembric::user
