#pragma once
// The user's own allowlist in `allowlist.json`: path prefixes the donor's
// agent may read and edit on this machine and shell patterns it may run.
// A missing or damaged file reads as the empty allowlist, silently; a writer
// sets a damaged file aside before replacing it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace zembric::context {

struct UserAllowlist {
  std::vector<std::string> read_paths;
  std::vector<std::string> edit_paths;
  std::vector<std::string> bash_patterns;

  friend bool operator==(const UserAllowlist&, const UserAllowlist&) = default;
};

constexpr auto describe_record(std::type_identity<UserAllowlist>) {
  using T = UserAllowlist;
  return json::record<T>("UserAllowlist", json::field("read_paths", &T::read_paths).defaulted(),
                         json::field("edit_paths", &T::edit_paths).defaulted(),
                         json::field("bash_patterns", &T::bash_patterns).defaulted());
}

// "allowlist.json" in the product folder (created when missing).
std::filesystem::path allowlist_path();

UserAllowlist load_user_allowlist();

// The text of the allowlist file `file` now: none when it is missing or
// cannot be read. And what such a text holds (a damaged one: nothing), so
// that a reader that kept what it judged of one text needs only compare
// the next.
std::optional<std::string> user_allowlist_text(const std::filesystem::path& file);
UserAllowlist user_allowlist_of(const std::optional<std::string>& text);

// Replaces the file. Returns the path written; errors carry "writing {}".
std::filesystem::path save_user_allowlist(const UserAllowlist& allowlist);

// Loads the file under its lock, lets `change` edit it and writes it back, so
// a concurrent writer's addition is not lost. Returns the allowlist written.
UserAllowlist update_user_allowlist(const std::function<void(UserAllowlist&)>& change);

// Whether a chat started in `folder` admits that folder to the agent by
// itself: never the home folder or a folder above it, which hold the user's
// shell start files, keys and agent settings; such a folder is shared only
// through the allowlist. Links are resolved; without a home folder only the
// root is refused.
bool chat_admits_own_folder(const std::filesystem::path& folder);

// Adds the trimmed text to the read and the edit paths where it is not yet
// (exact comparison). True when it was added to at least one list.
bool allowlist_add_path(UserAllowlist& allowlist, std::string_view text);

// Adds the trimmed pattern unless it is there. True when added.
bool allowlist_add_bash_pattern(UserAllowlist& allowlist, std::string_view text);

}  // namespace zembric::context
