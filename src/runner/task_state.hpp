#pragma once
// What the task runner needs of the donor's shared state, as a seam: the donor
// mode owns the state (its caches and per-delegation catalogs behind their own
// locks) and implements this; the runner only ever calls one short operation
// at a time and never holds anything across a model run.

#include <optional>
#include <string>
#include <vector>

#include "protocol/catalog_entries.hpp"
#include "protocol/context_bundle.hpp"
#include "util/uuid.hpp"

namespace zembric::runner {

class TaskStateStore {
 public:
  virtual ~TaskStateStore() = default;

  // Base bundles of chat sessions, for the turn deltas that follow them.
  virtual void store_base_bundle(const util::Uuid& session_id, protocol::ContextBundle bundle) = 0;
  virtual std::optional<protocol::ContextBundle> find_base_bundle(const util::Uuid& session_id) = 0;

  // The task's relayed MCP servers and hooks, served to its bridge.
  virtual void set_delegation_mcp_catalog(const util::Uuid& delegation_id,
                                          std::vector<protocol::McpServerEntry> catalog) = 0;
  virtual void set_delegation_hook_catalog(const util::Uuid& delegation_id,
                                           std::vector<protocol::HookEntry> catalog) = 0;
  // Drops the delegation's MCP catalog. Its session permission grants stay:
  // a chat's next turn runs on the same delegation, and "for this session"
  // means until the session settles.
  virtual void release_delegation_mcp_state(const util::Uuid& delegation_id) = 0;
  virtual void release_delegation_hooks(const util::Uuid& delegation_id) = 0;

  // The model tool's own session of a chat session, for resuming it.
  virtual std::optional<std::string> lookup_cli_session(const util::Uuid& session_id) = 0;
  virtual void remember_cli_session(const util::Uuid& session_id, std::string cli_session_id) = 0;
  virtual void forget_cli_session(const util::Uuid& session_id) = 0;

  // The task of a delegation has ended, however: what the state keeps for
  // that run (calls waiting on the user) can go. The delegation itself may
  // go on (a warm chat's next turn comes on it under the same key, with the
  // grants the person gave for the session).
  virtual void end_task(const util::Uuid& /*delegation_id*/) {}
};

}  // namespace zembric::runner
