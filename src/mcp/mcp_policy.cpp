#include "mcp/mcp_policy.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/settings_file.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

namespace zembric::mcp {
namespace {

constexpr std::string_view kMcpPolicyLog = "zembric_daemon::mcp_policy";

LoadedMcpPolicy unusable(std::string problem) {
  return {builtin_mcp_policy(), McpPolicySource::unusable, std::move(problem)};
}

}  // namespace

std::string_view display_name(McpStance stance) {
  static constexpr std::string_view names[] = {"Allow", "Deny", "Prompt"};
  return names[static_cast<std::size_t>(stance)];
}

std::string_view display_name(McpServerRule rule) {
  return display_name(rule == McpServerRule::allow ? McpStance::allow : McpStance::deny);
}

McpPolicy builtin_mcp_policy() {
  McpPolicy policy;
  policy.version.clear();
  return policy;
}

McpStance decide_mcp_server(const McpPolicy& policy, std::string_view server) {
  const auto rule = policy.servers.find(std::string(server));
  if (rule == policy.servers.end()) return policy.default_stance;
  return rule->second == McpServerRule::allow ? McpStance::allow : McpStance::deny;
}

std::filesystem::path mcp_policy_path() {
  return core::product_file_path("mcp-policy.json");
}

LoadedMcpPolicy read_mcp_policy() {
  std::filesystem::path path;
  try {
    path = mcp_policy_path();
  } catch (...) {
    const auto error = util::error_chain_text(std::current_exception());
    ZLOG_WARN(kMcpPolicyLog, "cannot resolve mcp-policy path — using defaults", {"error", error});
    return unusable(error);
  }
  std::optional<std::string> text;
  try {
    text = core::read_settings_text(path);
  } catch (...) {
    const auto error = util::error_chain_text(std::current_exception());
    ZLOG_WARN(kMcpPolicyLog, "failed to read mcp-policy — acting as prompt",
              {"path", path.string()}, {"error", error});
    return unusable(error);
  }
  if (!text) {
    ZLOG_DEBUG(kMcpPolicyLog, "mcp-policy file absent — using defaults", {"path", path.string()});
    return {builtin_mcp_policy(), McpPolicySource::absent, {}};
  }
  try {
    return {json::read_text<McpPolicy>(*text), McpPolicySource::file, {}};
  } catch (const std::exception& error) {
    ZLOG_WARN(kMcpPolicyLog, "failed to parse mcp-policy — acting as prompt",
              {"path", path.string()}, {"error", std::string(error.what())});
    return unusable(error.what());
  }
}

McpPolicy load_mcp_policy() {
  return read_mcp_policy().policy;
}

std::string mcp_policy_text(const McpPolicy& policy) {
  return json::write_text(policy, json::Style::indented);
}

std::filesystem::path save_mcp_policy(const McpPolicy& policy) {
  const auto path = mcp_policy_path();
  const auto text =
      util::with_context("serialising mcp-policy", [&] { return mcp_policy_text(policy); });
  core::write_settings_text(path, text, "mcp-policy");
  return path;
}

std::filesystem::path edit_mcp_policy(const std::function<void(McpPolicy&)>& change) {
  const auto path = mcp_policy_path();
  const auto lock = core::lock_settings_file(path);
  auto loaded = read_mcp_policy();
  if (loaded.source == McpPolicySource::unusable) {
    throw util::Error(
        fmt::format("{} cannot be used ({}); fix or remove it, then retry (it was left as it is)",
                    path.string(), loaded.problem));
  }
  change(loaded.policy);
  return save_mcp_policy(loaded.policy);
}

}  // namespace zembric::mcp
