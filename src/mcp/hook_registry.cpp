#include "mcp/hook_registry.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/settings_file.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

namespace zembric::mcp {
namespace {

constexpr std::string_view kHookRegistryLog = "zembric_daemon::hook_registry";

}  // namespace

HookRegistry empty_hook_registry() {
  HookRegistry registry;
  registry.version.clear();
  return registry;
}

util::Uuid compute_hook_id(std::string_view event, std::string_view matcher,
                           std::string_view command) {
  return util::Uuid::v5(kHookIdNamespace, fmt::format("{}:{}:{}", event, matcher, command));
}

std::filesystem::path hook_registry_path() {
  return core::product_file_path("hook-registry.json");
}

HookRegistry load_hook_registry() {
  std::filesystem::path path;
  try {
    path = hook_registry_path();
  } catch (...) {
    ZLOG_WARN(kHookRegistryLog, "cannot resolve hook-registry path — using empty",
              {"error", util::error_chain_text(std::current_exception())});
    return empty_hook_registry();
  }
  std::optional<std::string> text;
  try {
    text = core::read_settings_text(path);
  } catch (...) {
    ZLOG_WARN(kHookRegistryLog, "failed to read hook-registry — using empty",
              {"path", path.string()}, {"error", util::error_chain_text(std::current_exception())});
    return empty_hook_registry();
  }
  if (!text) {
    ZLOG_DEBUG(kHookRegistryLog, "hook-registry absent — starting empty", {"path", path.string()});
    return empty_hook_registry();
  }
  try {
    return json::read_text<HookRegistry>(*text);
  } catch (const std::exception& error) {
    ZLOG_WARN(kHookRegistryLog, "failed to parse hook-registry — using empty",
              {"path", path.string()}, {"error", std::string(error.what())});
    return empty_hook_registry();
  }
}

std::string serialize_local_hook(const LocalHook& hook) {
  return json::write_text(hook, json::Style::indented);
}

std::string hook_registry_text(const HookRegistry& registry) {
  return json::write_text(registry, json::Style::indented);
}

void save_hook_registry(const HookRegistry& registry) {
  core::write_settings_text(hook_registry_path(), hook_registry_text(registry), "hook-registry");
}

void merge_hooks_into_registry(HookRegistry& registry, std::vector<LocalHook> hooks) {
  for (auto& hook : hooks) {
    auto key = hook.hook_id.to_string();
    if (const auto stored = registry.hooks.find(key); stored != registry.hooks.end()) {
      hook.first_seen_at = stored->second.first_seen_at;
    }
    registry.hooks.insert_or_assign(std::move(key), std::move(hook));
  }
}

void merge_hooks_into_saved_registry(std::vector<LocalHook> hooks) {
  const auto lock = core::lock_settings_file(hook_registry_path());
  auto registry = load_hook_registry();
  merge_hooks_into_registry(registry, std::move(hooks));
  save_hook_registry(registry);
}

protocol::HookEntry hook_entry_from_local_hook(const LocalHook& hook) {
  return {hook.hook_id, hook.event, hook.matcher, std::nullopt, hook.timeout_ms};
}

}  // namespace zembric::mcp
