#pragma once
// The user's registered hooks, kept in "hook-registry.json" in the product
// folder: the only place that maps a hook id a donor may know to a command on
// this machine. The command text never leaves it; donors see HookEntry only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "protocol/catalog_entries.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::mcp {

struct LocalHook {
  util::Uuid hook_id;
  std::string event;
  std::string matcher;
  std::string command;
  std::uint32_t timeout_ms = 5000;
  util::Timestamp first_seen_at;
  util::Timestamp last_seen_at;

  friend bool operator==(const LocalHook&, const LocalHook&) = default;
};

constexpr auto describe_record(std::type_identity<LocalHook>) {
  using T = LocalHook;
  return json::record<T>("LocalHook", json::field("hook_id", &T::hook_id),
                         json::field("event", &T::event), json::field("matcher", &T::matcher),
                         json::field("command", &T::command),
                         json::field("timeout_ms", &T::timeout_ms).defaulted(),
                         json::field("first_seen_at", &T::first_seen_at),
                         json::field("last_seen_at", &T::last_seen_at));
}

struct HookRegistry {
  std::string version = "1.0";
  // Keyed by the lower-case hyphenated hook id; the key is what is looked up.
  std::map<std::string, LocalHook> hooks;

  friend bool operator==(const HookRegistry&, const HookRegistry&) = default;
};

constexpr auto describe_record(std::type_identity<HookRegistry>) {
  using T = HookRegistry;
  return json::record<T>("HookRegistry", json::field("version", &T::version).defaulted(),
                         json::field("hooks", &T::hooks).defaulted());
}

// The registry of a missing or unusable file: empty version, no hooks.
HookRegistry empty_hook_registry();

// The fixed namespace of hook ids; stored registries, catalogs and approved
// shapes all hold ids made with it.
inline constexpr util::Uuid kHookIdNamespace(util::Uuid::ByteArray{
    0x1b, 0x8e, 0x9d, 0x54, 0x2a, 0x36, 0x4c, 0x1c, 0x9c, 0x1b, 0x2c, 0x66, 0xf5, 0xf0, 0xfb,
    0xe5});

// UUID v5 of "{event}:{matcher}:{command}" in the hook id namespace.
util::Uuid compute_hook_id(std::string_view event, std::string_view matcher,
                           std::string_view command);

std::filesystem::path hook_registry_path();

// Never fails: a missing, unreadable or unparsable file reads as empty, with
// a log event.
HookRegistry load_hook_registry();

// Writes the whole registry through a temporary file and a rename. Throws
// with context.
void save_hook_registry(const HookRegistry& registry);

// Inserts or replaces each hook under its id, keeping a stored first_seen_at.
void merge_hooks_into_registry(HookRegistry& registry, std::vector<LocalHook> hooks);

// Load, merge, save under the file's advisory lock, so two bundle builds at
// once lose no hook.
void merge_hooks_into_saved_registry(std::vector<LocalHook> hooks);

protocol::HookEntry hook_entry_from_local_hook(const LocalHook& hook);

std::string serialize_local_hook(const LocalHook& hook);
std::string hook_registry_text(const HookRegistry& registry);

}  // namespace zembric::mcp
