#pragma once
// Per-project context preferences in `context-prefs.json`: the stance that
// decides whether a delegation's context needs the user's confirmation, the
// eight include filters, and the shape the user last approved.
//
// Reading never fails: any problem gives the built-in defaults and a log
// event, and leaves the file as it is. Writers go through
// update_context_prefs, which serialises load–change–save cycles between
// processes and sets an unusable file aside instead of overwriting it.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "json/vocabulary.hpp"
#include "util/time.hpp"

namespace zembric::context {

enum class ContextStance {
  auto_approve,  // ship silently while the shape is unchanged
  prompt,        // confirm before each delegation
  strict,        // block unless the shape is explicitly approved
};

constexpr std::array<std::string_view, 3> vocabulary_spellings(std::type_identity<ContextStance>) {
  return {"auto_approve", "prompt", "strict"};
}

// "AutoApprove", "Prompt", "Strict": how the console shows a stance.
std::string_view stance_display_name(ContextStance stance);

// Which parts of a bundle travel; every part by default.
struct ContextFilters {
  bool include_claude_md = true;
  bool include_user_global_claude_md = true;
  bool include_agents_md = true;
  bool include_history = true;
  bool include_mcp_catalog = true;
  bool include_hook_catalog = true;
  bool include_skills = true;
  bool include_slash_commands = true;

  friend bool operator==(const ContextFilters&, const ContextFilters&) = default;
};

constexpr auto describe_record(std::type_identity<ContextFilters>) {
  using T = ContextFilters;
  return json::record<T>(
      "ContextFilters", json::field("include_claude_md", &T::include_claude_md).defaulted(),
      json::field("include_user_global_claude_md", &T::include_user_global_claude_md).defaulted(),
      json::field("include_agents_md", &T::include_agents_md).defaulted(),
      json::field("include_history", &T::include_history).defaulted(),
      json::field("include_mcp_catalog", &T::include_mcp_catalog).defaulted(),
      json::field("include_hook_catalog", &T::include_hook_catalog).defaulted(),
      json::field("include_skills", &T::include_skills).defaulted(),
      json::field("include_slash_commands", &T::include_slash_commands).defaulted());
}

struct ProjectEntry {
  std::optional<util::Timestamp> last_approved_at;
  std::optional<std::string> approved_shape_hash;  // 64 lowercase hex characters
  std::optional<ContextStance> stance;             // none: the file's default_stance
  ContextFilters filters;

  friend bool operator==(const ProjectEntry&, const ProjectEntry&) = default;
};

constexpr auto describe_record(std::type_identity<ProjectEntry>) {
  using T = ProjectEntry;
  return json::record<T>("ProjectEntry",
                         json::field("last_approved_at", &T::last_approved_at).skip_if_none(),
                         json::field("approved_shape_hash", &T::approved_shape_hash).skip_if_none(),
                         json::field("stance", &T::stance).skip_if_none(),
                         json::field("filters", &T::filters).defaulted());
}

struct ContextPrefs {
  // A file without the key reads as "1.0"; the built-in defaults carry the
  // empty text (default_context_prefs).
  std::string version = "1.0";
  ContextStance default_stance = ContextStance::prompt;
  std::map<std::string, ProjectEntry> projects;  // by project key, byte order

  friend bool operator==(const ContextPrefs&, const ContextPrefs&) = default;
};

constexpr auto describe_record(std::type_identity<ContextPrefs>) {
  using T = ContextPrefs;
  return json::record<T>("ContextPrefs", json::field("version", &T::version).defaulted(),
                         json::field("default_stance", &T::default_stance).defaulted(),
                         json::field("projects", &T::projects).defaulted());
}

// What every reader gets when the file cannot be used.
ContextPrefs default_context_prefs();

// The file's text form: two-space indentation, no line break at the end.
std::string write_context_prefs_text(const ContextPrefs& prefs);
// Throws json::ReadError (also for a byte-order mark or a repeated key).
ContextPrefs read_context_prefs_text(std::string_view text);

// "context-prefs.json" in the product folder (created when missing).
std::filesystem::path context_prefs_path();

ContextPrefs load_context_prefs();

// Replaces the file with `prefs`. Returns the path written. Prefer
// update_context_prefs for a load–change–save cycle: it holds the lock
// throughout, so a concurrent writer's change is not lost.
std::filesystem::path save_context_prefs(const ContextPrefs& prefs);

// Loads the file under its lock, lets `change` edit it and writes it back.
// Returns the path written. Errors carry "writing context-prefs to {}".
std::filesystem::path update_context_prefs(const std::function<void(ContextPrefs&)>& change);

// The canonical folder path (links followed, on-disk spelling), or the path
// as given when it cannot be resolved; invalid UTF-8 becomes U+FFFD.
std::string project_key_for_path(const std::filesystem::path& folder);

ContextStance effective_stance(const ContextPrefs& prefs, std::string_view project_key);
ContextFilters effective_filters(const ContextPrefs& prefs, std::string_view project_key);
// Byte-for-byte comparison: a hash in upper case is not the approved one.
bool is_shape_approved(const ContextPrefs& prefs, std::string_view project_key,
                       std::string_view shape_hash);
// Sets the entry's approved hash and approval time (now), creating the entry
// when missing; stance and filters stay. Does not save.
void record_shape_approval(ContextPrefs& prefs, std::string_view project_key,
                           std::string_view shape_hash);

nlohmann::json stance_to_json_value(ContextStance stance);
nlohmann::json filters_to_json_value(const ContextFilters& filters);

}  // namespace zembric::context
