/*
 * Loads, changes and stores the user's allowlist as JSON, and tells whether a chat may admit its
 * own folder. A load goes from path to optional text to parsed record, and a failed read or parse
 * ends in an empty allowlist. Saving goes through update_user_allowlist, which hands parser,
 * writer and change to update_state_file; the add helpers only edit a record in memory.
 */
#include "context/user_allowlist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "context/state_file.hpp"
#include "core/paths.hpp"
#include "platform/profile_folder.hpp"
#include "platform/resolved_path.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::context {
namespace {

constexpr std::string_view kUserAllowlistLog = "zembric_daemon::allowlist";

UserAllowlist read_allowlist_text(std::string_view text) {
  return parse_state_json<UserAllowlist>(text);
}

std::string write_allowlist_text(const UserAllowlist& allowlist) {
  return json::write_text(allowlist, json::Style::indented);
}

bool append_unique(std::vector<std::string>& list, std::string_view entry) {
  if (std::find(list.begin(), list.end(), entry) != list.end()) return false;
  list.emplace_back(entry);
  return true;
}

// The path's names, absolute and normal, links of its existing part
// resolved; a trailing separator adds no name.
std::vector<std::string> resolved_names(const std::filesystem::path& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  absolute = absolute.lexically_normal();
  auto resolved = platform::weakly_canonical(absolute, error);
  if (error) resolved = absolute;
  std::vector<std::string> names;
  for (const auto& part : resolved) {
    if (!part.empty()) names.push_back(part.string());
  }
  return names;
}

}  // namespace

bool chat_admits_own_folder(const std::filesystem::path& folder) {
  std::filesystem::path home;
  try {
    home = platform::profile_folder();
  } catch (...) {
    home = "/";
  }
  // Whole names are compared: with home /home/u, the folder /home is refused, while /home/u/src
  // has more names and /home/u2 differs in the third, so both are admitted. The size test must
  // come first, since std::equal reads as many of home's names as `folder` has.
  const auto outer = resolved_names(folder);
  const auto inner = resolved_names(home);
  // `folder` holds `home` when home's names begin with all of folder's.
  return !(outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin()));
}

std::filesystem::path allowlist_path() {
  return core::product_file_path("allowlist.json");
}

UserAllowlist load_user_allowlist() {
  return user_allowlist_of(user_allowlist_text(allowlist_path()));
}

std::optional<std::string> user_allowlist_text(const std::filesystem::path& file) {
  try {
    return core::read_settings_text(file);
  } catch (...) {
    return std::nullopt;
  }
}

UserAllowlist user_allowlist_of(const std::optional<std::string>& text) {
  try {
    return text ? read_allowlist_text(*text) : UserAllowlist{};
  } catch (...) {
    return {};
  }
}

UserAllowlist update_user_allowlist(const std::function<void(UserAllowlist&)>& change) {
  const auto path = allowlist_path();
  return util::with_context(fmt::format("writing {}", path.string()), [&] {
    // The parser passed here is the one that throws: user_allowlist_of would turn a damaged text
    // into an empty list before update_state_file could notice.
    return update_state_file(path, kUserAllowlistLog, UserAllowlist{}, &read_allowlist_text,
                             &write_allowlist_text, change);
  });
}

std::filesystem::path save_user_allowlist(const UserAllowlist& allowlist) {
  // Overwrites whatever was loaded, including entries stored by others since `allowlist` was read;
  // to add entries, use update_user_allowlist.
  update_user_allowlist([&](UserAllowlist& current) { current = allowlist; });
  return allowlist_path();
}

bool allowlist_add_path(UserAllowlist& allowlist, std::string_view text) {
  const auto entry = util::trim_white_space(text);
  if (entry.empty()) return false;
  // Both calls run before the results are joined; written as one || expression, a new read entry
  // would skip the edit list.
  const bool read = append_unique(allowlist.read_paths, entry);
  const bool edit = append_unique(allowlist.edit_paths, entry);
  return read || edit;
}

bool allowlist_add_bash_pattern(UserAllowlist& allowlist, std::string_view text) {
  const auto entry = util::trim_white_space(text);
  return !entry.empty() && append_unique(allowlist.bash_patterns, entry);
}

}  // namespace zembric::context
