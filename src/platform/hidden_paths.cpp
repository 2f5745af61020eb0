/*
 * Turns hidden paths into the list of entries to grant so that the rest stays readable. The paths
 * are resolved and reduced to the outermost ones, then the folders above them are gathered and
 * listed, and what neither is nor leads to a hidden path is granted. Shown paths come last, judged
 * against that same reduced list.
 */
#include "platform/hidden_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include "platform/resolved_path.hpp"
#include "util/owned_descriptor.hpp"

namespace zembric::platform {

namespace {

namespace fs = std::filesystem;

// Whether `path` is `folder` or lies beneath it, name by name.
bool within(const fs::path& folder, const fs::path& path) {
  auto inner = path.begin();
  // Whole names are compared, so /a/b holds /a/b/c and /a/b itself but not /a/bc.
  for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
    if (inner == path.end() || *outer != *inner) return false;
  }
  return true;
}

// `paths` as the kernel meets them: absolute, links resolved.
std::vector<fs::path> resolved(const std::vector<fs::path>& paths) {
  std::vector<fs::path> resolved;
  for (const auto& path : paths) {
    if (!path.is_absolute()) continue;
    std::error_code error;
    auto real = platform::weakly_canonical(path.lexically_normal(), error);
    if (error || real.empty() || !real.is_absolute()) continue;
    // A trailing slash leaves an empty last name: /a/b/ becomes /a/b. Otherwise its parent would
    // be /a/b, and hiding_grants would list the hidden folder and grant its contents.
    if (real.has_relative_path() && real.filename().empty()) real = real.parent_path();
    resolved.push_back(std::move(real));
  }
  return resolved;
}

// The hidden paths resolved, none beneath another.
std::vector<fs::path> resolved_hidden(const HiddenPaths& hidden) {
  auto resolved = platform::resolved(hidden.paths);
  std::sort(resolved.begin(), resolved.end());
  std::vector<fs::path> outermost;
  for (auto& path : resolved) {
    // Paths sort name by name, which puts a folder directly before all beneath it, so checking the
    // last one kept is enough; duplicates go too.
    if (!outermost.empty() && within(outermost.back(), path)) continue;
    outermost.push_back(std::move(path));
  }
  return outermost;
}

// The entries of `folder`, as their own type (links not followed); nothing
// when it cannot be listed.
std::vector<HidingGrant> entries_of(const fs::path& folder) {
  std::vector<HidingGrant> entries;
  const util::OwnedDescriptor opened(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return entries;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and fstatat keeps
  // using the first.
  DIR* listing = ::fdopendir(::dup(opened.get()));
  if (listing == nullptr) return entries;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat info {};
    if (::fstatat(opened.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(info.st_mode)) continue;
    entries.push_back({folder / entry->d_name, S_ISDIR(info.st_mode)});
  }
  ::closedir(listing);
  return entries;
}

}  // namespace

std::vector<HidingGrant> hiding_grants(const HiddenPaths& hidden) {
  const auto paths = resolved_hidden(hidden);
  // Every folder above a hidden path, the root first.
  std::set<fs::path> along;
  for (const auto& path : paths) {
    for (auto folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      along.insert(folder);
      // The root is its own parent, so without this the loop would never end.
      if (folder == folder.root_path()) break;
    }
  }
  std::vector<HidingGrant> grants;
  for (const auto& folder : along) {
    for (auto& entry : entries_of(folder)) {
      // A grant here would cover the hidden path below. With /home/u/k hidden, /home is skipped
      // and its own entries are judged in their turn.
      if (along.contains(entry.path)) continue;
      if (std::find(paths.begin(), paths.end(), entry.path) != paths.end()) continue;
      grants.push_back(std::move(entry));
    }
  }
  auto shown = resolved(hidden.shown);
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  for (const auto& path : shown) {
    const bool inside = std::any_of(paths.begin(), paths.end(),
                                    [&](const auto& kept) { return within(kept, path); });
    struct stat info {};
    // A shown path equal to a hidden one counts as inside, and is granted whole.
    if (!inside || ::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    grants.push_back({path, S_ISDIR(info.st_mode)});
  }
  return grants;
}

}  // namespace zembric::platform
