#include "context/context_selections.hpp"

#include <fmt/format.h>

#include <functional>

#include "context/state_file.hpp"
#include "core/paths.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

namespace zembric::context {
namespace {

constexpr std::string_view kContextSelectionsLog = "zembric_daemon::context_selections";

// One load–change–save of the file; a failure is logged and leaves the
// previous file in place.
void save_selections(const std::function<void(ContextSettings&)>& change) {
  try {
    update_state_file(context_selections_path(), kContextSelectionsLog, ContextSettings{},
                      &read_context_settings_text, &write_context_settings_text, change);
  } catch (...) {
    ZLOG_WARN(kContextSelectionsLog,
              "failed to save context-selections — the previous selections stay in force",
              {"error", util::error_chain_text(std::current_exception())});
  }
}

}  // namespace

ContextSettings read_context_settings_text(std::string_view text) {
  return parse_state_json<ContextSettings>(text);
}

std::string write_context_settings_text(const ContextSettings& settings) {
  return json::write_text(settings);
}

std::string selection_key(std::string_view type, std::string_view source, std::string_view name) {
  return fmt::format("{}:{}:{}", type, source, name);
}

std::filesystem::path context_selections_path() {
  return core::product_file_path("context-selections.json");
}

void save_context_selections(const ContextSettings& settings) {
  save_selections([&](ContextSettings& current) { current = settings; });
}

void save_context_selections_keeping_home(const ContextSettings& pulled,
                                          const std::set<std::string>& agreed) {
  // Decided on the file as read under its lock, so an item kept home by
  // another writer meanwhile stays home too.
  save_selections([&](ContextSettings& current) {
    auto merged = pulled;
    for (const auto& key : selections_released(current, pulled)) {
      if (!agreed.contains(key)) merged.selections[key] = false;
    }
    current = std::move(merged);
  });
}

ContextSettings load_context_selections() {
  try {
    const auto text = core::read_settings_text(context_selections_path());
    if (text) return read_context_settings_text(*text);
  } catch (...) {
  }
  return {};
}

std::vector<std::string> selections_released(const ContextSettings& local,
                                             const ContextSettings& pulled) {
  std::vector<std::string> released;
  for (const auto& [key, travels] : local.selections) {
    if (travels) continue;
    const auto found = pulled.selections.find(key);
    if (found == pulled.selections.end() || found->second) released.push_back(key);
  }
  return released;
}

std::set<std::string> load_travel_selections(std::string_view kind_prefix) {
  const auto settings = load_context_selections();
  std::set<std::string> blocked;
  for (const auto& [key, travels] : settings.selections) {
    if (travels || !key.starts_with(kind_prefix)) continue;
    blocked.insert(key.substr(key.rfind(':') + 1));
  }
  return blocked;
}

bool item_travels(const ContextSettings& settings, std::string_view type, std::string_view source,
                  std::string_view name) {
  const auto found = settings.selections.find(selection_key(type, source, name));
  return found == settings.selections.end() || found->second;
}

}  // namespace zembric::context
