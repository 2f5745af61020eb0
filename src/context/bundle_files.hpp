#pragma once
// How the bundle builder finds and reads the user's agent files: the
// nearest-ancestor lookups from the project folder, the capped reading of
// instruction files and the cut of an over-long text. None of these throws on
// a file that is missing or broken; the callers log and leave their part of
// the bundle empty.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zembric::context {

inline constexpr std::string_view kBundleLogTarget = "zembric_daemon::context_bundle";

// Appended to every text the builder cut (47 bytes).
inline constexpr std::string_view kTruncationMarker =
    "\n\n[truncated by zembric context-bundle builder]";

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The whole file; throws util::Error for an unreadable file or one that is
// not valid UTF-8.
std::string read_utf8_file(const std::filesystem::path& path);

// Links followed; false for anything that cannot be examined.
bool is_regular_file_at(const std::filesystem::path& path) noexcept;
bool is_folder_at(const std::filesystem::path& path) noexcept;

// An instruction file cut to `cap` bytes plus the marker when it is longer
// ("file exceeds max_bytes — truncating"); empty text when it cannot be read
// ("failed to read file").
std::string read_capped_text_file(const std::filesystem::path& path, std::uint64_t cap);

// `cwd`, then each ancestor up to the root: the first folder holding a
// regular file at the relative path `name`.
std::optional<std::filesystem::path> find_nearest_file(const std::filesystem::path& cwd,
                                                       const std::filesystem::path& name);

// While one lives on a thread, find_nearest_file, find_nearest_folder and
// is_regular_file_at look at each candidate path once and answer again from what they saw:
// looks from many folders at one moment (each of a chat's edit folders
// before a command) share their ancestors, and each would look through
// every one of them again. Scopes on one thread nest; the outermost keeps.
class NearestLookups {
 public:
  NearestLookups();
  ~NearestLookups();
  NearestLookups(const NearestLookups&) = delete;
  NearestLookups& operator=(const NearestLookups&) = delete;

 private:
  bool outermost_;
};

// As find_nearest_file, for a folder at the relative path `name`.
std::optional<std::filesystem::path> find_nearest_folder(const std::filesystem::path& cwd,
                                                         const std::filesystem::path& name);

// As find_nearest_folder for `first`/`second`, but the walk stops before it
// reaches the home folder (which is never examined). Without a home folder it
// walks to the root.
std::optional<std::filesystem::path> find_project_folder_below_home(
    const std::filesystem::path& cwd, std::string_view first, std::string_view second,
    const std::optional<std::filesystem::path>& home);

// The path without a trailing separator, so that "/a/b/" names the same
// folder and has the same ancestors as "/a/b".
std::filesystem::path without_trailing_separator(std::filesystem::path path);

}  // namespace zembric::context
