#pragma once
// The one record every concurrent part of a running donor daemon shares: the
// relay connection and the tasks it starts, admission, the handshake, the
// agent-mode sessions, the donor's IPC handler with its forwarders, and the
// task runner of every admitted task. The donor run builds it once and hands
// out clones of one shared pointer; nothing in it is written to disk.
//
// Every table has its own plain lock, held for one lookup, insertion, removal
// or scan and never across a wait, a network send or a model run. The
// in-flight count and the paused flag are atomics.
//
// The heartbeat sees the state as an account::DonorStateView, the task runner
// as a runner::TaskStateStore.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "account/donor_state_view.hpp"
#include "core/daemon_config.hpp"
#include "donor/agent_session_maps.hpp"
#include "donor/reply_slot.hpp"
#include "donor/session_key.hpp"
#include "ipc/params.hpp"
#include "ipc/results.hpp"
#include "protocol/catalog_entries.hpp"
#include "protocol/context_bundle.hpp"
#include "protocol/sealed_contents.hpp"
#include "relay/current_sender.hpp"
#include "relay/relay_client.hpp"
#include "runner/session_caches.hpp"
#include "runner/task_state.hpp"
#include "util/uuid.hpp"

namespace zembric::donor {

// Far beyond the seconds between a match's handshake and its task.
inline constexpr auto kUnclaimedSessionKeyLifetime = std::chrono::minutes(30);

// The donor's live settings as the configuration gives them at start: the
// weekly budget stands in for the daily one (the file has no daily figure).
ipc::DaemonSettings initial_donor_settings(const core::DaemonConfig& config);

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class DonorState final : public account::DonorStateView, public runner::TaskStateStore {
 public:
  explicit DonorState(const core::DaemonConfig& config,
                      SteadyNow now = std::chrono::steady_clock::now);
  DonorState(const DonorState&) = delete;
  DonorState& operator=(const DonorState&) = delete;

  // The moment the state was built; status reports uptime from it.
  const std::chrono::steady_clock::time_point started_at;
  // Admitted tasks not yet finished. Admission adds one per accepted task and
  // gives the runner a runner::InFlightGuard on this counter.
  const std::shared_ptr<std::atomic<std::uint8_t>> in_flight =
      std::make_shared<std::atomic<std::uint8_t>>(0);
  const std::shared_ptr<AgentSessionMaps> agent_sessions = std::make_shared<AgentSessionMaps>();

  // Calls forwarded to the user's machine, waiting for their replies.
  PendingCallTable<protocol::ToolResultEnvelope> pending_tool_calls;
  PendingCallTable<protocol::HookResultEnvelope> pending_hook_runs;
  PendingCallTable<protocol::PermissionGrantEnvelope> pending_permission_requests;

  // Settings: a copy under the read lock; replaced or changed under the write
  // lock.
  ipc::DaemonSettings settings() const;
  void replace_settings(ipc::DaemonSettings settings);
  void update_settings(const std::function<void(ipc::DaemonSettings&)>& change) override;

  std::uint8_t tasks_in_flight() const override;

  // Paused only in name: pause and resume flip the flag, and status reports
  // it; the relay connection keeps admitting and running tasks.
  bool paused() const;
  void set_paused(bool paused);

  // The state's status: "paused" or "running", the running-task count, and
  // for a paused donor the plain fact that new tasks are still admitted.
  ipc::DaemonStatus status(std::string version) const;

  // Session keys by delegation, from the handshake. True when an earlier key
  // of the same delegation was replaced. A key lives as long as its
  // delegation: a warm chat sends every turn under it. It goes when the
  // service says the delegation is over (end_delegation) or a new handshake
  // replaces it; and, since that word may never come, a key that no task or
  // agent session has held for kUnclaimedSessionKeyLifetime goes at the next
  // handshake (its task never came, or its last one ended long ago).
  bool store_session_key(const util::Uuid& delegation_id, SessionKey key);
  SessionKey session_key(const util::Uuid& delegation_id) const;
  // The key for the task or agent session that starts on it: kept from now
  // on until end_task or end_delegation.
  SessionKey claim_session_key(const util::Uuid& delegation_id);

  // The current relay connection's sending end; none between connections.
  // Task runners hold the handle itself, so that what they report after a
  // reconnect goes out on the connection that is up then.
  const std::shared_ptr<relay::CurrentRelaySender> current_relay =
      std::make_shared<relay::CurrentRelaySender>();
  void set_relay_sender(relay::RelaySender sender) { current_relay->set(std::move(sender)); }
  void clear_relay_sender() { current_relay->clear(); }
  std::optional<relay::RelaySender> relay_sender() const { return current_relay->get(); }

  // A delegation's MCP servers and hooks, for its bridge; empty when unknown.
  std::vector<protocol::McpServerEntry> mcp_catalog(const util::Uuid& delegation_id) const;
  std::vector<protocol::HookEntry> hook_catalog(const util::Uuid& delegation_id) const;

  // allow_for_session grants by (delegation, server, tool), for the rest of
  // the delegation: the user was asked about that one tool. A chat's turns
  // share one delegation, so a grant lasts the whole chat session; it goes
  // with the delegation's key (end_delegation, or the key's lapse), and a
  // grant that comes once the key is gone is not kept.
  void add_session_grant(const util::Uuid& delegation_id, std::string server_name,
                         std::string tool_name);
  bool has_session_grant(const util::Uuid& delegation_id, const std::string& server_name,
                         const std::string& tool_name) const;

  // runner::TaskStateStore.
  void store_base_bundle(const util::Uuid& session_id, protocol::ContextBundle bundle) override;
  std::optional<protocol::ContextBundle> find_base_bundle(const util::Uuid& session_id) override;
  void set_delegation_mcp_catalog(const util::Uuid& delegation_id,
                                  std::vector<protocol::McpServerEntry> catalog) override;
  void set_delegation_hook_catalog(const util::Uuid& delegation_id,
                                   std::vector<protocol::HookEntry> catalog) override;
  void release_delegation_mcp_state(const util::Uuid& delegation_id) override;
  void release_delegation_hooks(const util::Uuid& delegation_id) override;
  std::optional<std::string> lookup_cli_session(const util::Uuid& session_id) override;
  void remember_cli_session(const util::Uuid& session_id, std::string cli_session_id) override;
  void forget_cli_session(const util::Uuid& session_id) override;
  // The delegation's task has ended: its calls still waiting for the user
  // (they end at once) and its agent-mode session go. Its key and session
  // grants stay for the delegation's next task, the key unheld from now on.
  void end_task(const util::Uuid& delegation_id) override;
  // The service says the delegation is over: its key, its session grants
  // and the model tool's session of it go too, so a long-running donor keeps
  // nothing of it.
  void end_delegation(const util::Uuid& delegation_id);

  // What the state holds now, for checks that nothing is left behind.
  struct Holdings {
    std::size_t session_keys = 0;
    std::size_t pending_calls = 0;
    std::size_t session_grants = 0;
    std::size_t agent_sessions = 0;
    std::size_t agent_routes = 0;
    std::size_t agent_queued_frames = 0;
    std::size_t agent_streams = 0;
  };
  Holdings holdings() const;

  std::size_t session_key_count() const;
  std::size_t base_bundle_count() const { return base_bundles_.size(); }
  std::size_t resume_target_count() const { return resume_targets_.size(); }

 private:
  SteadyNow now_;

  mutable std::shared_mutex settings_mutex_;
  ipc::DaemonSettings settings_;

  std::atomic<std::uint8_t> paused_{0};

  struct KeyEntry {
    SessionKey key;
    std::chrono::steady_clock::time_point made;
    bool claimed = false;
  };
  mutable std::mutex session_keys_mutex_;
  std::map<util::Uuid, KeyEntry> session_keys_;

  mutable std::mutex mcp_catalogs_mutex_;
  std::map<util::Uuid, std::vector<protocol::McpServerEntry>> mcp_catalogs_;
  mutable std::mutex hook_catalogs_mutex_;
  std::map<util::Uuid, std::vector<protocol::HookEntry>> hook_catalogs_;

  void drop_session_grants(const std::vector<util::Uuid>& delegation_ids);

  // Taken after session_keys_mutex_ when both are held.
  mutable std::mutex session_grants_mutex_;
  std::set<std::tuple<util::Uuid, std::string, std::string>> session_grants_;

  // Bounded in size and age, so a stream of chat sessions cannot grow the
  // daemon without end.
  runner::BaseBundleCache base_bundles_;
  runner::CliSessionCache resume_targets_;
};

// The state of a donor run, from its configuration (copied, nothing kept by
// reference).
std::shared_ptr<DonorState> new_donor_state(const core::DaemonConfig& config);

// Stores the model tool's own session of a chat session for its next task;
// a full cache loses the entry used longest ago.
void cache_resume_target(DonorState& state, const util::Uuid& session_id,
                         std::string cli_session_id);

}  // namespace zembric::donor
