#include "context/context_selections.hpp"

#include <fmt/format.h>

#include "context/state_file.hpp"
#include "core/paths.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

namespace zembric::context {
namespace {

constexpr std::string_view kTarget = "zembric_daemon::context_selections";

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
  try {
    update_state_file(context_selections_path(), kTarget, ContextSettings{},
                      &read_context_settings_text, &write_context_settings_text,
                      [&](ContextSettings& current) { current = settings; });
  } catch (...) {
    ZLOG_WARN(kTarget, "failed to save context-selections — the previous selections stay in force",
              {"error", util::error_chain_text(std::current_exception())});
  }
}

std::set<std::string> load_travel_selections(std::string_view kind_prefix) {
  ContextSettings settings;
  try {
    const auto text = core::read_settings_text(context_selections_path());
    if (!text) return {};
    settings = read_context_settings_text(*text);
  } catch (...) {
    return {};
  }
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
