#include "donor/donor_state.hpp"

#include "donor/agent_mode.hpp"
#include "ipc/basic_handler.hpp"
#include "runner/task_reporting.hpp"

namespace zembric::donor {

ipc::DaemonSettings initial_donor_settings(const core::DaemonConfig& config) {
  return ipc::DaemonSettings{.max_concurrent = config.max_concurrent_tasks,
                             .quiet_hours_start = config.quiet_hours_start,
                             .quiet_hours_end = config.quiet_hours_end,
                             .daily_token_budget = config.weekly_token_budget,
                             .content_categories_excluded = config.excluded_categories};
}

DonorState::DonorState(const core::DaemonConfig& config, SteadyNow now)
    : started_at(now()),
      now_(now),
      settings_(initial_donor_settings(config)),
      base_bundles_(now),
      resume_targets_(now) {}

ipc::DaemonSettings DonorState::settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

void DonorState::replace_settings(ipc::DaemonSettings settings) {
  std::unique_lock lock(settings_mutex_);
  settings_ = std::move(settings);
}

void DonorState::update_settings(const std::function<void(ipc::DaemonSettings&)>& change) {
  std::unique_lock lock(settings_mutex_);
  change(settings_);
}

std::uint8_t DonorState::tasks_in_flight() const {
  return in_flight->load();
}

bool DonorState::paused() const {
  return paused_.load() != 0;
}

void DonorState::set_paused(bool paused) {
  paused_.store(paused ? 1 : 0);
}

ipc::DaemonStatus DonorState::status(std::string version) const {
  ipc::DaemonStatus status;
  status.state = paused() ? ipc::DaemonRunState::paused : ipc::DaemonRunState::running;
  status.version = std::move(version);
  status.tasks_completed = runner::completed_task_count();
  status.tasks_in_flight = tasks_in_flight();
  status.coins_earned = 0.0;
  status.uptime_secs = ipc::whole_seconds_since(started_at, now_());
  // Pausing does not stop admission (the relay keeps assigning and the donor
  // keeps accepting), so a paused status must not read as "nothing runs".
  if (paused()) {
    status.last_error =
        "paused in name only: task assignments from the relay are still admitted and run";
  }
  return status;
}

bool DonorState::store_session_key(const util::Uuid& delegation_id, SessionKey key) {
  const auto now = now_();
  std::vector<SessionKey> dropped;  // released after the lock
  std::vector<util::Uuid> lapsed;
  SessionKey replaced;
  {
    std::scoped_lock lock(session_keys_mutex_);
    std::erase_if(session_keys_, [&](auto& entry) {
      auto& [id, held] = entry;
      if (id == delegation_id || held.claimed || now - held.made < kUnclaimedSessionKeyLifetime) {
        return false;
      }
      dropped.push_back(std::move(held.key));
      lapsed.push_back(id);
      return true;
    });
    auto& entry = session_keys_[delegation_id];
    replaced = std::exchange(entry.key, std::move(key));
    entry.made = now;
  }
  // Nobody said these delegations are over, but nothing can run on them
  // without their key: what the person granted for them goes too.
  drop_session_grants(lapsed);
  return replaced != nullptr;
}

SessionKey DonorState::session_key(const util::Uuid& delegation_id) const {
  std::scoped_lock lock(session_keys_mutex_);
  const auto found = session_keys_.find(delegation_id);
  return found == session_keys_.end() ? nullptr : found->second.key;
}

SessionKey DonorState::claim_session_key(const util::Uuid& delegation_id) {
  std::scoped_lock lock(session_keys_mutex_);
  const auto found = session_keys_.find(delegation_id);
  if (found == session_keys_.end()) return nullptr;
  found->second.claimed = true;
  return found->second.key;
}

std::size_t DonorState::session_key_count() const {
  std::scoped_lock lock(session_keys_mutex_);
  return session_keys_.size();
}

std::vector<protocol::McpServerEntry> DonorState::mcp_catalog(
    const util::Uuid& delegation_id) const {
  std::scoped_lock lock(mcp_catalogs_mutex_);
  const auto found = mcp_catalogs_.find(delegation_id);
  return found == mcp_catalogs_.end() ? std::vector<protocol::McpServerEntry>{} : found->second;
}

std::vector<protocol::HookEntry> DonorState::hook_catalog(const util::Uuid& delegation_id) const {
  std::scoped_lock lock(hook_catalogs_mutex_);
  const auto found = hook_catalogs_.find(delegation_id);
  return found == hook_catalogs_.end() ? std::vector<protocol::HookEntry>{} : found->second;
}

void DonorState::add_session_grant(const util::Uuid& delegation_id, std::string server_name,
                                   std::string tool_name) {
  // Under the key's lock: a delegation that ends meanwhile either finds the
  // grant to drop or leaves none to add.
  std::scoped_lock keys(session_keys_mutex_);
  if (!session_keys_.contains(delegation_id)) return;
  std::scoped_lock grants(session_grants_mutex_);
  session_grants_.emplace(delegation_id, std::move(server_name), std::move(tool_name));
}

void DonorState::drop_session_grants(const std::vector<util::Uuid>& delegation_ids) {
  if (delegation_ids.empty()) return;
  std::scoped_lock lock(session_grants_mutex_);
  for (const auto& id : delegation_ids) {
    const auto first = session_grants_.lower_bound({id, std::string(), std::string()});
    auto last = first;
    while (last != session_grants_.end() && std::get<0>(*last) == id) ++last;
    session_grants_.erase(first, last);
  }
}

bool DonorState::has_session_grant(const util::Uuid& delegation_id, const std::string& server_name,
                                   const std::string& tool_name) const {
  std::scoped_lock lock(session_grants_mutex_);
  return session_grants_.contains({delegation_id, server_name, tool_name});
}

void DonorState::store_base_bundle(const util::Uuid& session_id, protocol::ContextBundle bundle) {
  base_bundles_.insert(session_id, std::move(bundle));
}

std::optional<protocol::ContextBundle> DonorState::find_base_bundle(const util::Uuid& session_id) {
  return base_bundles_.find(session_id);
}

void DonorState::set_delegation_mcp_catalog(const util::Uuid& delegation_id,
                                            std::vector<protocol::McpServerEntry> catalog) {
  std::scoped_lock lock(mcp_catalogs_mutex_);
  mcp_catalogs_[delegation_id] = std::move(catalog);
}

void DonorState::set_delegation_hook_catalog(const util::Uuid& delegation_id,
                                             std::vector<protocol::HookEntry> catalog) {
  std::scoped_lock lock(hook_catalogs_mutex_);
  hook_catalogs_[delegation_id] = std::move(catalog);
}

void DonorState::release_delegation_mcp_state(const util::Uuid& delegation_id) {
  std::scoped_lock lock(mcp_catalogs_mutex_);
  mcp_catalogs_.erase(delegation_id);
}

void DonorState::release_delegation_hooks(const util::Uuid& delegation_id) {
  std::scoped_lock lock(hook_catalogs_mutex_);
  hook_catalogs_.erase(delegation_id);
}

std::optional<std::string> DonorState::lookup_cli_session(const util::Uuid& session_id) {
  return resume_targets_.lookup(session_id);
}

void DonorState::remember_cli_session(const util::Uuid& session_id, std::string cli_session_id) {
  resume_targets_.remember(session_id, std::move(cli_session_id));
}

void DonorState::forget_cli_session(const util::Uuid& session_id) {
  resume_targets_.forget(session_id);
}

void DonorState::end_task(const util::Uuid& delegation_id) {
  {
    std::scoped_lock lock(session_keys_mutex_);
    if (const auto found = session_keys_.find(delegation_id); found != session_keys_.end()) {
      // Idle from now: the next turn claims it again, or it goes in time.
      found->second.claimed = false;
      found->second.made = now_();
    }
  }
  pending_tool_calls.drop_delegation(delegation_id);
  pending_hook_runs.drop_delegation(delegation_id);
  pending_permission_requests.drop_delegation(delegation_id);
  end_agent_session(*agent_sessions, delegation_id);
}

void DonorState::end_delegation(const util::Uuid& delegation_id) {
  SessionKey key;
  {
    std::scoped_lock lock(session_keys_mutex_);
    if (auto node = session_keys_.extract(delegation_id)) key = std::move(node.mapped().key);
  }
  drop_session_grants({delegation_id});
  end_task(delegation_id);
  // A chat session's bundle names its delegation as its session.
  resume_targets_.forget(delegation_id);
}

DonorState::Holdings DonorState::holdings() const {
  Holdings holdings;
  holdings.session_keys = session_key_count();
  holdings.pending_calls =
      pending_tool_calls.size() + pending_hook_runs.size() + pending_permission_requests.size();
  {
    std::scoped_lock lock(session_grants_mutex_);
    holdings.session_grants = session_grants_.size();
  }
  const auto agents = agent_mode_counts(*agent_sessions);
  holdings.agent_sessions = agents.sessions;
  holdings.agent_routes = agents.routes;
  holdings.agent_queued_frames = agents.queued_frames;
  holdings.agent_streams = agents.streams;
  return holdings;
}

std::shared_ptr<DonorState> new_donor_state(const core::DaemonConfig& config) {
  return std::make_shared<DonorState>(config);
}

void cache_resume_target(DonorState& state, const util::Uuid& session_id,
                         std::string cli_session_id) {
  state.remember_cli_session(session_id, std::move(cli_session_id));
}

}  // namespace zembric::donor
