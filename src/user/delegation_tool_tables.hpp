#pragma once
// Per delegation, what bounds the donor agent's calls on this machine: the
// working folder the user submitted from, the rules the service keeps for
// the delegation (fetched once), the MCP servers and hooks that travelled in
// its context, and the MCP servers the user granted when asked. They live in
// the delegation's record; this is their view.
//
// Nothing travelled means nothing may be called: a delegation without a
// recorded catalog has no MCP server and no hook.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/catalog_entries.hpp"
#include "protocol/decision_vocabularies.hpp"
#include "user/delegation_record.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

class DelegationStore;

class DelegationToolTables {
 public:
  explicit DelegationToolTables(DelegationStore& records) : records_(records) {}

  // The folder the delegation was submitted from; written by the submission.
  void set_cwd(const util::Uuid& id, std::string cwd);
  std::optional<std::string> cwd(const util::Uuid& id) const;

  // The service's rules for the delegation, as fetched.
  void set_service_rules(const util::Uuid& id, std::vector<agent_reach::AllowlistRule> rules);
  std::optional<std::vector<agent_reach::AllowlistRule>> service_rules(const util::Uuid& id) const;

  // Adds what a task envelope or a turn delta carried, with how its stdio
  // servers start; written by the envelope builder once the envelope is
  // sealed. Every envelope of a delegation adds its servers to what went
  // before, a server's later definition replacing its earlier one; its hooks
  // replace the hooks before, as the donor's catalog is replaced.
  void record_shipped_catalog(const util::Uuid& id,
                              const std::vector<protocol::McpServerEntry>& servers,
                              const std::vector<protocol::HookEntry>& hooks,
                              const std::vector<mcp::LocalMcpServerSpec>& stdio_servers = {});
  std::optional<ShippedCatalog> shipped_catalog(const util::Uuid& id) const;
  // The stdio server that travelled as `name` (byte for byte), as it starts.
  std::optional<mcp::LocalMcpServerSpec> stdio_server(const util::Uuid& id,
                                                      std::string_view name) const;

  // The user's answer to a permission request for `tool` of `server` (its
  // sanitised name), as the question named them: allow_once admits one call
  // of that tool, allow_for_session every call of it in the delegation; no
  // other tool of the server; denials change nothing.
  void record_grant(const util::Uuid& id, const std::string& server, const std::string& tool,
                    protocol::PermissionDecision decision);
  // True when a grant admits one call of `tool` now (using up a once-grant).
  bool take_grant(const util::Uuid& id, const std::string& server, const std::string& tool);

  // The donor's PreToolUse hook runs, each kept for the call it is about
  // (see HookRunMemory).
  HookRunStart begin_hook_run(const util::Uuid& id, const util::Uuid& call_id, HookRunKey key);
  void settle_hook_run(const util::Uuid& id, const util::Uuid& call_id,
                       protocol::HookResultEnvelope outcome);
  std::optional<protocol::HookResultEnvelope> take_hook_outcome(const util::Uuid& id,
                                                                const std::string& hook_id,
                                                                const std::string& tool_name,
                                                                const nlohmann::json& arguments);

  // The hooks whose kept runs made the call of `tool_name` with `arguments`
  // (see HookRunMemory::makers).
  std::vector<mcp::HookChange> hook_makers(const util::Uuid& id, const std::string& tool_name,
                                           const nlohmann::json& arguments) const;

  // What the put-back guard keeps of the delegation's edit folders between
  // its commands, made on first use while the delegation is keyed; none
  // otherwise.
  std::shared_ptr<agent_reach::CommandGuardMemory> guard_memory(const util::Uuid& id);
  // What the delegation's calls keep of the rules they are judged by, made
  // on first use while the delegation is keyed; none otherwise.
  std::shared_ptr<agent_reach::ReachMemory> reach_memory(const util::Uuid& id);

  // True the first time it is asked for the delegation: whoever asks tells
  // what its commands are kept from, once in the chat.
  bool first_environment_telling(const util::Uuid& id);

  // Drops everything kept for the delegation, once it has ended (a one-shot
  // delegation's result, the end of a chat session).
  void forget(const util::Uuid& id);

 private:
  DelegationStore& records_;
};

}  // namespace zembric::user
