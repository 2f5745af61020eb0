#include "mcp/mcp_policy_command.hpp"

#include <fmt/format.h>

#include "util/error.hpp"

namespace zembric::mcp {
namespace {

std::filesystem::path save_edit(const std::function<void(McpPolicy&)>& change) {
  return util::with_context("saving mcp-policy", [&] { return edit_mcp_policy(change); });
}

}  // namespace

std::string set_mcp_server_rules(const std::vector<std::string>& servers, McpServerRule rule) {
  const auto path = save_edit([&](McpPolicy& policy) {
    for (const auto& name : servers) policy.servers.insert_or_assign(name, rule);
  });
  return fmt::format("{} {} server(s); policy written to {}\n",
                     rule == McpServerRule::allow ? "allowed" : "denied", servers.size(),
                     path.string());
}

std::string unset_mcp_server_rules(const std::vector<std::string>& servers) {
  std::size_t removed = 0;
  const auto path = save_edit([&](McpPolicy& policy) {
    for (const auto& name : servers) removed += policy.servers.erase(name);
  });
  return fmt::format("unset {}/{} server(s); policy written to {}\n", removed, servers.size(),
                     path.string());
}

std::string set_mcp_default_stance(const std::string& stance) {
  const auto value = json::parse_spelling<McpStance>(stance);
  const auto path = save_edit([&](McpPolicy& policy) { policy.default_stance = value; });
  return fmt::format("default stance set to {}; policy written to {}\n", stance, path.string());
}

std::string mcp_policy_listing() {
  const auto loaded = read_mcp_policy();
  std::string path = "<unresolved>";
  try {
    path = mcp_policy_path().string();
  } catch (...) {
  }
  std::string out = fmt::format("mcp-policy ({})\n", path);
  if (loaded.source == McpPolicySource::unusable) {
    out +=
        fmt::format("  (file unusable: {}; acting as Prompt until it is fixed)\n", loaded.problem);
  }
  const auto& policy = loaded.policy;
  out += fmt::format("  version:        {}\n", policy.version);
  out += fmt::format("  default_stance: {}\n", display_name(policy.default_stance));
  if (policy.servers.empty()) {
    out += "  servers:        (none - all fall back to default)\n";
    return out;
  }
  out += "  servers:\n";
  for (const auto& [name, rule] : policy.servers) {
    out += fmt::format("    {:<32} {}\n", name, display_name(rule));
  }
  return out;
}

}  // namespace zembric::mcp
