#pragma once
// The service's context settings (catalog, per-item travel choices, the
// allowlist as the service stores it), kept in `context-selections.json` by
// the last pull and asked by the bundle builder which MCP servers and agents
// must stay home. A missing or damaged file means everything travels.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace zembric::context {

struct CatalogItemResp {
  std::string name;
  std::string type;  // "mcp", "agent" or "skill"
  std::string source;
  std::string description;  // empty when the service gave none

  friend bool operator==(const CatalogItemResp&, const CatalogItemResp&) = default;
};

constexpr auto describe_record(std::type_identity<CatalogItemResp>) {
  using T = CatalogItemResp;
  return json::record<T>("CatalogItemResp", json::field("name", &T::name),
                         json::field("type", &T::type), json::field("source", &T::source),
                         json::field("description", &T::description).defaulted());
}

struct AllowlistResp {
  std::vector<std::string> read_paths;
  std::vector<std::string> edit_paths;
  std::vector<std::string> bash_patterns;

  friend bool operator==(const AllowlistResp&, const AllowlistResp&) = default;
};

constexpr auto describe_record(std::type_identity<AllowlistResp>) {
  using T = AllowlistResp;
  return json::record<T>("AllowlistResp", json::field("readPaths", &T::read_paths).defaulted(),
                         json::field("editPaths", &T::edit_paths).defaulted(),
                         json::field("bashPatterns", &T::bash_patterns).defaulted());
}

struct ContextSettings {
  std::vector<CatalogItemResp> catalog;
  std::map<std::string, bool> selections;  // selection key -> travels
  AllowlistResp allowlist;

  friend bool operator==(const ContextSettings&, const ContextSettings&) = default;
};

constexpr auto describe_record(std::type_identity<ContextSettings>) {
  using T = ContextSettings;
  return json::record<T>("ContextSettings", json::field("catalog", &T::catalog).defaulted(),
                         json::field("selections", &T::selections).defaulted(),
                         json::field("allowlist", &T::allowlist).defaulted());
}

// Strict reading, as for the service's answer and the file: a repeated key, a
// missing required member or a wrong kind (a null description, a selection
// that is not a boolean) throws json::ReadError.
ContextSettings read_context_settings_text(std::string_view text);

// Compact JSON, keys in declaration order.
std::string write_context_settings_text(const ContextSettings& settings);

// "type:source:name".
std::string selection_key(std::string_view type, std::string_view source, std::string_view name);

// "context-selections.json" in the product folder (created when missing).
std::filesystem::path context_selections_path();

// Replaces the file with the pulled settings. Never fails: a failure is
// logged as a warning and leaves the previous file in place.
void save_context_selections(const ContextSettings& settings);

// The file's settings; empty when it is missing or damaged.
ContextSettings load_context_selections();

// The keys of the items `local` keeps home (selection false) that `pulled`
// would let travel (selection true, or none at all), in key order.
std::vector<std::string> selections_released(const ContextSettings& local,
                                             const ContextSettings& pulled);

// As save_context_selections, but the service's copy may only keep more at
// home: every item the file keeps home when it is written stays home, unless
// its key is in `agreed` (the user agreed to send it).
void save_context_selections_keeping_home(const ContextSettings& pulled,
                                          const std::set<std::string>& agreed);

// The names of the items of one kind ("mcp:" or "agent:") whose selection is
// false: the part of the key after its last colon, so a name blocked for one
// source is blocked for every source. Empty when the file is missing or
// damaged.
std::set<std::string> load_travel_selections(std::string_view kind_prefix);

// The item's selection, or true when it has none.
bool item_travels(const ContextSettings& settings, std::string_view type, std::string_view source,
                  std::string_view name);

}  // namespace zembric::context
