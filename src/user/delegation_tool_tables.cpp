#include "user/delegation_tool_tables.hpp"

#include <algorithm>
#include <utility>

#include "user/delegation_store.hpp"

namespace zembric::user {

void DelegationToolTables::set_cwd(const util::Uuid& id, std::string cwd) {
  records_.change(id, [&](DelegationRecord& record) { record.cwd = std::move(cwd); });
}

std::optional<std::string> DelegationToolTables::cwd(const util::Uuid& id) const {
  return records_.look(
      id, [](const DelegationRecord* record) { return record ? record->cwd : std::nullopt; });
}

void DelegationToolTables::set_service_rules(const util::Uuid& id,
                                             std::vector<agent_reach::AllowlistRule> rules) {
  records_.change(id, [&](DelegationRecord& record) { record.service_rules = std::move(rules); });
}

std::optional<std::vector<agent_reach::AllowlistRule>> DelegationToolTables::service_rules(
    const util::Uuid& id) const {
  return records_.look(id, [](const DelegationRecord* record) {
    return record ? record->service_rules : std::nullopt;
  });
}

void DelegationToolTables::record_shipped_catalog(
    const util::Uuid& id, const std::vector<protocol::McpServerEntry>& servers,
    const std::vector<protocol::HookEntry>& hooks,
    const std::vector<mcp::LocalMcpServerSpec>& stdio_servers) {
  records_.change(id, [&](DelegationRecord& record) {
    auto& catalog = record.catalog ? *record.catalog : record.catalog.emplace();
    for (const auto& server : servers) {
      catalog.mcp_servers.insert(server.name);
      const auto spec = mcp::find_local_stdio_server(stdio_servers, server.name);
      if (!spec) continue;
      std::erase_if(catalog.stdio_servers,
                    [&](const auto& kept) { return kept.name == server.name; });
      catalog.stdio_servers.push_back(*spec);
    }
    // The donor holds each envelope's hook catalog in place of the one
    // before: a hook the person has since changed or removed holds no call.
    catalog.hooks = hooks;
  });
}

std::optional<ShippedCatalog> DelegationToolTables::shipped_catalog(const util::Uuid& id) const {
  return records_.look(
      id, [](const DelegationRecord* record) { return record ? record->catalog : std::nullopt; });
}

std::optional<mcp::LocalMcpServerSpec> DelegationToolTables::stdio_server(
    const util::Uuid& id, std::string_view name) const {
  return records_.look(id, [&](const DelegationRecord* record) {
    if (!record || !record->catalog) return std::optional<mcp::LocalMcpServerSpec>();
    return mcp::find_local_stdio_server(record->catalog->stdio_servers, name);
  });
}

void DelegationToolTables::record_grant(const util::Uuid& id, const std::string& server,
                                        const std::string& tool,
                                        protocol::PermissionDecision decision) {
  using protocol::PermissionDecision;
  if (decision != PermissionDecision::allow_once &&
      decision != PermissionDecision::allow_for_session) {
    return;
  }
  records_.change(id, [&](DelegationRecord& record) {
    auto& grant = record.grants[{server, tool}];
    if (decision == PermissionDecision::allow_for_session) {
      grant.session = true;
    } else {
      ++grant.once;
    }
  });
}

bool DelegationToolTables::take_grant(const util::Uuid& id, const std::string& server,
                                      const std::string& tool) {
  return records_.change(id, [&](DelegationRecord& record) {
    const auto found = record.grants.find({server, tool});
    if (found == record.grants.end()) return false;
    if (found->second.session) return true;
    if (found->second.once == 0) return false;
    if (--found->second.once == 0) record.grants.erase(found);
    return true;
  });
}

HookRunStart DelegationToolTables::begin_hook_run(const util::Uuid& id, const util::Uuid& call_id,
                                                  HookRunKey key) {
  return records_.change(id, [&](DelegationRecord& record) {
    return record.hook_runs.begin(call_id, std::move(key));
  });
}

void DelegationToolTables::settle_hook_run(const util::Uuid& id, const util::Uuid& call_id,
                                           protocol::HookResultEnvelope outcome) {
  records_.change(
      id, [&](DelegationRecord& record) { record.hook_runs.settle(call_id, std::move(outcome)); });
}

std::optional<protocol::HookResultEnvelope> DelegationToolTables::take_hook_outcome(
    const util::Uuid& id, const std::string& hook_id, const std::string& tool_name,
    const nlohmann::json& arguments) {
  return records_.change(id, [&](DelegationRecord& record) {
    return record.hook_runs.take(hook_id, tool_name, arguments);
  });
}

std::vector<mcp::HookChange> DelegationToolTables::hook_makers(
    const util::Uuid& id, const std::string& tool_name, const nlohmann::json& arguments) const {
  return records_.look(id, [&](const DelegationRecord* record) {
    return record ? record->hook_runs.makers(tool_name, arguments) : std::vector<mcp::HookChange>();
  });
}

std::shared_ptr<agent_reach::CommandGuardMemory> DelegationToolTables::guard_memory(
    const util::Uuid& id) {
  return records_.change(id, [](DelegationRecord& record) {
    if (!record.key) return std::shared_ptr<agent_reach::CommandGuardMemory>();
    if (!record.guard_memory) {
      record.guard_memory = std::make_shared<agent_reach::CommandGuardMemory>();
    }
    return record.guard_memory;
  });
}

std::shared_ptr<agent_reach::ReachMemory> DelegationToolTables::reach_memory(const util::Uuid& id) {
  return records_.change(id, [](DelegationRecord& record) {
    if (!record.key) return std::shared_ptr<agent_reach::ReachMemory>();
    if (!record.reach_memory) record.reach_memory = std::make_shared<agent_reach::ReachMemory>();
    return record.reach_memory;
  });
}

bool DelegationToolTables::first_environment_telling(const util::Uuid& id) {
  return records_.change(
      id, [](DelegationRecord& record) { return !std::exchange(record.environment_told, true); });
}

void DelegationToolTables::forget(const util::Uuid& id) {
  records_.change(id, [](DelegationRecord& record) { record.forget_tools(); });
}

}  // namespace zembric::user
