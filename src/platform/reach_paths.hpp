#pragma once
// One way to say where a path leads and one test of whether a folder holds
// it, for every judge of what the donor's agent may reach: the file tools,
// the kernel grants and the put-back guard. A path is judged in two forms:
// as written (absolute, lexically normal, links left as they are: a name
// spelled through a hidden entry counts even when links lead elsewhere) and
// resolved (the links of its longest existing leading part followed, as the
// kernel and the file system will: "/proc/self/root/home/u/.ssh" is
// "/home/u/.ssh").

#include <filesystem>
#include <string>

namespace zembric::platform {

// The absolute, lexically normal form of `path` with the links of its longest
// existing leading part resolved; a relative path is taken against this
// process's working folder. Never fails: a part that cannot be resolved stays
// as it is written.
std::filesystem::path resolve_existing_part(const std::filesystem::path& path);

// Absolute and lexically normal, links left as written.
std::filesystem::path written_form(const std::filesystem::path& path);

struct SpelledPath {
  std::filesystem::path written;
  std::filesystem::path resolved;

  bool empty() const { return resolved.empty(); }

  friend bool operator==(const SpelledPath&, const SpelledPath&) = default;
};

// Both forms of `path`; of an empty path, empty ones.
SpelledPath spell_path(const std::filesystem::path& path);

// Whether `folder` is `path` or holds it, by whole components ("/p/app"
// holds "/p/app/x", not "/p/app2"); a trailing separator of either counts
// for nothing. Both are compared as given: spell them first. With
// `fold_case`, ASCII letters compare without regard to case, as a
// case-insensitive file system would find them.
bool folder_holds(const std::filesystem::path& folder, const std::filesystem::path& path,
                  bool fold_case = false);

// Whether `folder` holds `path` in either form, each compared with its own.
bool folder_holds(const SpelledPath& folder, const SpelledPath& path, bool fold_case = false);

// The name directly below `folder` on the way to `path` when `path` lies
// strictly inside it; empty otherwise.
std::filesystem::path entry_below(const std::filesystem::path& folder,
                                  const std::filesystem::path& path);

// `path` as the person types it: "~" for home, "~/..." inside it, by either
// of home's forms; otherwise as it is.
std::string typed_form(const std::filesystem::path& path, const SpelledPath& home);

}  // namespace zembric::platform
