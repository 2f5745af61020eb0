#include "user/delegation_tool_tables.hpp"

#include <algorithm>

namespace zembric::user {

void DelegationToolTables::set_cwd(const util::Uuid& id, std::string cwd) {
  std::scoped_lock lock(cwd_mutex_);
  cwds_[id] = std::move(cwd);
}

std::optional<std::string> DelegationToolTables::cwd(const util::Uuid& id) const {
  std::scoped_lock lock(cwd_mutex_);
  const auto found = cwds_.find(id);
  if (found == cwds_.end()) return std::nullopt;
  return found->second;
}

void DelegationToolTables::set_service_rules(const util::Uuid& id,
                                             std::vector<AllowlistRule> rules) {
  std::scoped_lock lock(rules_mutex_);
  rules_[id] = std::move(rules);
}

std::optional<std::vector<AllowlistRule>> DelegationToolTables::service_rules(
    const util::Uuid& id) const {
  std::scoped_lock lock(rules_mutex_);
  const auto found = rules_.find(id);
  if (found == rules_.end()) return std::nullopt;
  return found->second;
}

void DelegationToolTables::record_shipped_catalog(
    const util::Uuid& id, const std::vector<protocol::McpServerEntry>& servers,
    const std::vector<protocol::HookEntry>& hooks) {
  std::scoped_lock lock(catalog_mutex_);
  auto& catalog = catalogs_[id];
  for (const auto& server : servers) catalog.mcp_servers.insert(server.name);
  for (const auto& hook : hooks) {
    const bool known = std::any_of(catalog.hooks.begin(), catalog.hooks.end(),
                                   [&](const auto& kept) { return kept.hook_id == hook.hook_id; });
    if (!known) catalog.hooks.push_back(hook);
  }
}

std::optional<ShippedCatalog> DelegationToolTables::shipped_catalog(const util::Uuid& id) const {
  std::scoped_lock lock(catalog_mutex_);
  const auto found = catalogs_.find(id);
  if (found == catalogs_.end()) return std::nullopt;
  return found->second;
}

void DelegationToolTables::record_grant(const util::Uuid& id, const std::string& server,
                                        protocol::PermissionDecision decision) {
  using protocol::PermissionDecision;
  if (decision != PermissionDecision::allow_once &&
      decision != PermissionDecision::allow_for_session) {
    return;
  }
  std::scoped_lock lock(grant_mutex_);
  auto& grant = grants_[{id, server}];
  if (decision == PermissionDecision::allow_for_session) {
    grant.session = true;
  } else {
    ++grant.once;
  }
}

bool DelegationToolTables::take_grant(const util::Uuid& id, const std::string& server) {
  std::scoped_lock lock(grant_mutex_);
  const auto found = grants_.find({id, server});
  if (found == grants_.end()) return false;
  if (found->second.session) return true;
  if (found->second.once == 0) return false;
  if (--found->second.once == 0) grants_.erase(found);
  return true;
}

void DelegationToolTables::forget(const util::Uuid& id) {
  {
    std::scoped_lock lock(cwd_mutex_);
    cwds_.erase(id);
  }
  {
    std::scoped_lock lock(rules_mutex_);
    rules_.erase(id);
  }
  {
    std::scoped_lock lock(catalog_mutex_);
    catalogs_.erase(id);
  }
  std::scoped_lock lock(grant_mutex_);
  std::erase_if(grants_, [&](const auto& entry) { return entry.first.first == id; });
}

}  // namespace zembric::user
