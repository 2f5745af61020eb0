#include "context/context_prefs.hpp"

#include <fmt/format.h>

#include "context/state_file.hpp"
#include "core/paths.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::context {
namespace {

constexpr std::string_view kContextPrefsLog = "zembric_daemon::context_prefs";
constexpr std::string_view kFileName = "context-prefs.json";

}  // namespace

std::string_view stance_display_name(ContextStance stance) {
  switch (stance) {
    case ContextStance::auto_approve:
      return "AutoApprove";
    case ContextStance::prompt:
      return "Prompt";
    case ContextStance::strict:
      return "Strict";
  }
  return "Prompt";
}

ContextPrefs default_context_prefs() {
  ContextPrefs prefs;
  prefs.version.clear();
  return prefs;
}

std::string write_context_prefs_text(const ContextPrefs& prefs) {
  return json::write_text(prefs, json::Style::indented);
}

ContextPrefs read_context_prefs_text(std::string_view text) {
  return parse_state_json<ContextPrefs>(text);
}

std::filesystem::path context_prefs_path() {
  return core::product_file_path(kFileName);
}

ContextPrefs load_context_prefs() {
  std::filesystem::path path;
  try {
    path = context_prefs_path();
  } catch (...) {
    ZLOG_WARN(kContextPrefsLog, "cannot resolve context-prefs path — using defaults",
              {"error", util::error_chain_text(std::current_exception())});
    return default_context_prefs();
  }
  std::optional<std::string> text;
  try {
    text = core::read_settings_text(path);
  } catch (...) {
    ZLOG_WARN(kContextPrefsLog, "failed to read context-prefs — using defaults",
              {"path", path.string()}, {"error", util::error_chain_text(std::current_exception())});
    return default_context_prefs();
  }
  if (!text) {
    ZLOG_DEBUG(kContextPrefsLog, "context-prefs file absent — using defaults",
               {"path", path.string()});
    return default_context_prefs();
  }
  try {
    return read_context_prefs_text(*text);
  } catch (...) {
    ZLOG_WARN(kContextPrefsLog, "failed to parse context-prefs — using defaults",
              {"path", path.string()}, {"error", util::error_chain_text(std::current_exception())});
    return default_context_prefs();
  }
}

std::filesystem::path update_context_prefs(const std::function<void(ContextPrefs&)>& change) {
  const auto path = context_prefs_path();
  util::with_context(fmt::format("writing context-prefs to {}", path.string()), [&] {
    update_state_file(path, kContextPrefsLog, default_context_prefs(), &read_context_prefs_text,
                      &write_context_prefs_text, change);
  });
  return path;
}

std::filesystem::path save_context_prefs(const ContextPrefs& prefs) {
  return update_context_prefs([&](ContextPrefs& current) { current = prefs; });
}

std::string project_key_for_path(const std::filesystem::path& folder) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(folder, error);
  const auto& chosen = error ? folder : canonical;
  return util::decode_utf8_lossy(chosen.native());
}

ContextStance effective_stance(const ContextPrefs& prefs, std::string_view project_key) {
  const auto found = prefs.projects.find(std::string(project_key));
  if (found != prefs.projects.end() && found->second.stance) return *found->second.stance;
  return prefs.default_stance;
}

ContextFilters effective_filters(const ContextPrefs& prefs, std::string_view project_key) {
  const auto found = prefs.projects.find(std::string(project_key));
  return found == prefs.projects.end() ? ContextFilters{} : found->second.filters;
}

bool is_shape_approved(const ContextPrefs& prefs, std::string_view project_key,
                       std::string_view shape_hash) {
  const auto found = prefs.projects.find(std::string(project_key));
  return found != prefs.projects.end() && found->second.approved_shape_hash &&
         *found->second.approved_shape_hash == shape_hash;
}

void record_shape_approval(ContextPrefs& prefs, std::string_view project_key,
                           std::string_view shape_hash) {
  auto& entry = prefs.projects[std::string(project_key)];
  entry.approved_shape_hash = std::string(shape_hash);
  entry.last_approved_at = util::now_utc();
}

nlohmann::json stance_to_json_value(ContextStance stance) {
  return std::string(json::to_spelling(stance));
}

nlohmann::json filters_to_json_value(const ContextFilters& filters) {
  return json::write_value(filters);
}

}  // namespace zembric::context
