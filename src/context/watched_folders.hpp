#pragma once
// The folders a trusted command may load code from besides the files it
// names. An interpreter takes modules from beside its script (Python puts
// the script's folder first on its path; Node resolves relative requires
// there), so a file put there later is new code that nobody trusted. Such a
// folder is watched as a whole, with everything below it (.git aside), by
// its entries' names, sizes, change times and inode numbers: a program can
// set a file's modification time back, never its change time.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace zembric::context {

// A project folder is often far larger than a script's; past this many
// entries a folder is not watched, and the trust question says so.
inline constexpr std::size_t kWatchedEntryLimit = 4000;

struct WatchedFolder {
  std::string path;  // links resolved
  // Lower-case hex SHA-256 of its entries; none when no folder is there or it
  // holds too many to watch.
  std::optional<std::string> entries;
  bool too_large = false;

  friend bool operator==(const WatchedFolder&, const WatchedFolder&) = default;
};

constexpr auto describe_record(std::type_identity<WatchedFolder>) {
  using T = WatchedFolder;
  return json::record<T>("WatchedFolder", json::field("path", &T::path),
                         json::field("entries", &T::entries),
                         json::field("too_large", &T::too_large).defaulted());
}

// The folder's entries as they are now. Never fails: what cannot be read
// is left out, and a folder that cannot be opened has no entries.
WatchedFolder watch_folder(const std::filesystem::path& folder,
                           std::size_t limit = kWatchedEntryLimit);

}  // namespace zembric::context
