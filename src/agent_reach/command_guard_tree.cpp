#include "agent_reach/command_guard_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "agent_reach/command_guard_entries.hpp"
#include "agent_reach/kept_out.hpp"
#include "platform/folder_watch.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

namespace {

struct FolderStatus {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};

  static FolderStatus of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_mtim, info.st_ctim};
  }
  bool operator==(const FolderStatus& other) const {
    return device == other.device && inode == other.inode &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A folder below `parent` by its name, never through a link. `listing`: open
// to read its entries, else only to reach what lies below it.
Descriptor open_folder(int parent, const std::string& name, bool listing) {
  const int flags = (listing ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  do {
    fd = ::openat(parent, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return Descriptor(fd);
}

// Why a folder could not be looked at: gone (it was removed or replaced by
// something else, and what replaced it is looked at from its parent's
// listing) or unknown (it is there, and what it holds is not known).
bool gone(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// What one listing of a folder holds that the guard cares about.
struct Listing {
  bool dot_git = false;
  bool git_shaped = false;
  // Its shape depends on where a link leads, which can change while the
  // folder's own entries stay: judged again at each look.
  bool shape_by_link = false;
  std::vector<std::string> below;
  std::vector<std::string> command_files;
  std::vector<std::string> hook_folders;
};

// Whether the open folder holds HEAD beside objects/ or refs/, as git (and
// the write tool) judge it: HEAD any entry, objects and refs folders even
// through a link.
bool git_shaped_at(int fd) {
  struct stat info {};
  if (::fstatat(fd, "HEAD", &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  for (const char* name : {"objects", "refs"}) {
    if (::fstatat(fd, name, &info, 0) == 0 && S_ISDIR(info.st_mode)) return true;
  }
  return false;
}

// Reads the open folder's entries. `name` is its own name, `path` its whole
// path (for home's hidden entries). False when it could not be read whole.
bool read_listing(int fd, std::string_view name, const std::string& path, const ReachPlaces& places,
                  Listing& listing) {
  bool head = false;
  bool inside = false;
  const bool whole = for_each_entry(fd, [&](std::string_view found, unsigned char type, ino_t) {
    if (found == ".git") {
      listing.dot_git = true;
      return;
    }
    if (same_name_ignoring_case(found, "HEAD")) head = true;
    if (same_name_ignoring_case(found, "objects") || same_name_ignoring_case(found, "refs")) {
      if (type == DT_DIR || type == DT_LNK) inside = true;
      if (type == DT_LNK) listing.shape_by_link = true;
    }
    if (type == DT_DIR) {
      if (std::find(std::begin(kHookFolders), std::end(kHookFolders), found) !=
          std::end(kHookFolders)) {
        listing.hook_folders.emplace_back(found);
        return;
      }
      if (found.starts_with('.')) {
        const fs::path child = fs::path(path) / found;
        if (!places.hidden_entry_of({child, child}).empty()) return;
      }
      listing.below.emplace_back(found);
      return;
    }
    if (is_command_file_name(name, found)) listing.command_files.emplace_back(found);
  });
  if (!whole) return false;
  listing.git_shaped = head && inside && git_shaped_at(fd);
  if (!(head && inside)) listing.shape_by_link = false;
  std::sort(listing.below.begin(), listing.below.end());
  return true;
}

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

struct GuardedTree::Folder {
  std::string name;  // in its parent; an edit folder's whole path
  FolderStatus status;
  // `listing` holds what the folder held at `status`, and stands while the
  // status does (or, when watched, until the watch tells of a change).
  bool trusted = false;
  // Every folder below it is kept in `below`.
  bool whole = true;
  platform::FolderWatch::Id watch = platform::FolderWatch::kNone;
  Listing listing;                             // `listing.below` is unused: `below` holds them
  std::vector<std::unique_ptr<Folder>> below;  // by name
};

namespace {

using Folder = GuardedTree::Folder;
using platform::FolderWatch;

// Forgets a kept folder and all below it: how many they were.
std::size_t forget(Folder& folder, FolderWatch* watch) {
  std::size_t count = 1;
  if (watch != nullptr && folder.watch != FolderWatch::kNone) watch->release(folder.watch);
  for (const auto& below : folder.below) count += forget(*below, watch);
  return count;
}

bool same_folder(const FolderStatus& a, const struct stat& b) {
  return a.device == b.st_dev && a.inode == b.st_ino;
}

// A kept folder on the way down, opened only when a folder below it must be
// looked at: a tree whose watched folders did not change is looked through
// without opening any.
class Way {
 public:
  // An edit folder, by its whole path.
  explicit Way(const Folder& folder) : parent_(nullptr), folder_(folder) {}
  Way(Way& parent, const Folder& folder) : parent_(&parent), folder_(folder) {}

  // The folder's descriptor; -1 when it cannot be opened or is no longer
  // the folder kept.
  int get() {
    if (!tried_) {
      tried_ = true;
      const int at = parent_ == nullptr ? AT_FDCWD : parent_->get();
      if (parent_ != nullptr && at < 0) return -1;
      fd_ = open_folder(at, folder_.name, false);
      struct stat info {};
      if (fd_ && (::fstat(fd_.get(), &info) != 0 || !same_folder(folder_.status, info))) {
        fd_.reset();
        errno = ESTALE;
      }
    }
    return fd_.get();
  }
  // Its parent's descriptor (the current folder's for an edit folder).
  int parent() { return parent_ == nullptr ? AT_FDCWD : parent_->get(); }
  // Takes the folder's descriptor, opened by the look itself.
  void adopt(Descriptor fd) {
    fd_ = std::move(fd);
    tried_ = true;
  }

 private:
  Way* parent_;
  const Folder& folder_;
  Descriptor fd_;
  bool tried_ = false;
};

// One look through the kept folders, and the folders past them.
class Look {
 public:
  Look(GuardedTree::Bounds bounds, std::size_t& kept, const ReachPlaces& places, timespec started,
       FolderWatch* watch, FolderWatch::Changes changes)
      : bounds_(bounds),
        kept_(kept),
        places_(places),
        started_(started),
        watch_(watch),
        changes_(std::move(changes)) {}

  GuardedFindings findings;
  std::size_t listed = 0;
  std::size_t looked_at = 0;
  // Every folder looked through is watched, its listing trusted and whole,
  // and its shape depends on no link: until the watch tells of a change,
  // a look finds what this one found.
  bool settled = true;

  // `folder` is an edit folder (`parent` null, its name its whole path), or
  // kept below `parent` whose path is `path`. `verify`: its parent was read
  // again, so its name may now lead elsewhere. False when it is gone: the
  // caller drops it.
  bool folder(Folder& folder, Way* parent, std::string& path, std::size_t depth, bool verify) {
    const auto parent_size = path.size();
    if (parent_size == 0) {
      path = folder.name;
    } else {
      if (path.back() != '/') path += '/';
      path += folder.name;
    }
    const auto result = look_at(folder, parent, path, depth, verify);
    path.resize(parent_size);
    return result;
  }

  std::size_t forget(Folder& folder) { return agent_reach::forget(folder, watch_); }

 private:
  bool look_at(Folder& folder, Way* parent, std::string& path, std::size_t depth, bool verify) {
    const bool root = parent == nullptr;
    Way here = root ? Way(folder) : Way(*parent, folder);
    // A watched folder that nothing changed is known as it was, without a
    // look; any other is known by its status, taken from its parent.
    const bool watched = folder.watch != FolderWatch::kNone;
    // One the watch told of is read again whatever its status says: it may
    // be gone, with its watch, and another made under its inode's number
    // within the same tick.
    const bool touched = watched && changes_.touches(folder.watch);
    const bool untouched = watched && folder.trusted && !touched;
    bool relisted = false;
    if (root || verify || !untouched) {
      ++looked_at;
      struct stat info {};
      if (::fstatat(here.parent(), folder.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return unknown_unless_gone(folder);
      }
      if (!S_ISDIR(info.st_mode)) return false;
      const bool holds =
          untouched ? same_folder(folder.status, info)
                    : !touched && folder.trusted && FolderStatus::of(info) == folder.status;
      if (!holds) {
        auto fd = open_folder(here.parent(), folder.name, true);
        if (!fd) return unknown_unless_gone(folder);
        if (!relist(folder, fd.get(), path, depth, root)) return unknown(folder);
        here.adopt(std::move(fd));
        relisted = true;
      }
    }
    if (folder.listing.shape_by_link) {
      const int fd = here.get();
      if (fd < 0) return unknown(folder);
      folder.listing.git_shaped = git_shaped_at(fd);
    }
    if (folder.watch == FolderWatch::kNone || !folder.trusted || !folder.whole ||
        folder.listing.shape_by_link) {
      settled = false;
    }
    report(folder, path);
    if (folder.listing.git_shaped && !root) {
      // git takes it for a repository's internals: it is guarded whole, and
      // nothing below it is looked through.
      drop_below(folder);
      return true;
    }
    if (folder.below.empty()) return true;
    if (depth + 1 >= kMaxGuardedDepth) {
      findings.complete = false;
      return true;
    }
    std::vector<std::unique_ptr<Folder>> kept_below;
    kept_below.reserve(folder.below.size());
    for (auto& below : folder.below) {
      if (this->folder(*below, &here, path, depth + 1, relisted)) {
        kept_below.push_back(std::move(below));
      } else {
        kept_ -= forget(*below);
        // The parent's listing named it; it is not what it was: the parent
        // is read again next time.
        folder.trusted = false;
      }
    }
    folder.below = std::move(kept_below);
    return true;
  }

  bool unknown_unless_gone(Folder& folder) {
    if (gone(errno)) return false;
    return unknown(folder);
  }

  bool unknown(Folder& folder) {
    folder.trusted = false;
    findings.complete = false;
    return true;
  }

  // Reads the open folder's entries again, keeping what is kept of the
  // folders below it still there by name.
  bool relist(Folder& folder, int fd, const std::string& path, std::size_t depth, bool root) {
    ++listed;
    // Watched before it is read: a change made while it is read is told.
    const auto watch = watch_ != nullptr ? watch_->add(fd) : FolderWatch::kNone;
    if (watch_ != nullptr && folder.watch != FolderWatch::kNone) watch_->release(folder.watch);
    folder.watch = watch;
    struct stat info {};
    Listing listing;
    const std::string_view name = path.find('/') == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(path.rfind('/') + 1);
    if (::fstat(fd, &info) != 0 || !read_listing(fd, name, path, places_, listing)) return false;
    folder.status = FolderStatus::of(info);
    // Unwatched, either time within the clock's blur of now: a change made
    // next could leave both as they are.
    folder.trusted =
        watch != FolderWatch::kNone || status_settled(started_, info.st_mtim, info.st_ctim);
    folder.whole = true;
    auto names = std::move(listing.below);
    // Nothing below a repository's internals is looked through.
    if (listing.git_shaped && !root) names.clear();
    folder.listing = std::move(listing);
    std::vector<std::unique_ptr<Folder>> below;
    below.reserve(names.size());
    auto old = folder.below.begin();
    for (auto& name : names) {
      while (old != folder.below.end() && (*old)->name < name) {
        kept_ -= forget(**old);
        ++old;
      }
      if (old != folder.below.end() && (*old)->name == name) {
        below.push_back(std::move(*old));
        ++old;
        continue;
      }
      if (kept_ >= bounds_.kept) {
        // Not kept: read again at each look, which meets the bound again.
        folder.whole = false;
        folder.trusted = false;
        look_past_bound(fd, name, path, depth);
        continue;
      }
      auto made = std::make_unique<Folder>();
      made->name = std::move(name);
      below.push_back(std::move(made));
      ++kept_;
    }
    for (; old != folder.below.end(); ++old) kept_ -= forget(**old);
    folder.below = std::move(below);
    return true;
  }

  void drop_below(Folder& folder) {
    for (const auto& below : folder.below) kept_ -= forget(*below);
    folder.below.clear();
  }

  void report(const Folder& folder, const std::string& path) {
    const auto& listing = folder.listing;
    if (!listing.dot_git && !listing.git_shaped && listing.command_files.empty() &&
        listing.hook_folders.empty()) {
      return;
    }
    const fs::path here(path);
    if (listing.dot_git) findings.repositories.push_back(here / ".git");
    if (listing.git_shaped) findings.git_folders.push_back(here);
    for (const auto& name : listing.command_files) findings.command_files.push_back(here / name);
    for (const auto& name : listing.hook_folders) findings.hook_folders.push_back(here / name);
  }

  // Looks through the folder `name` below the open `parent` and all below
  // it without keeping any, while the bound of folders looked through
  // lasts.
  void look_past_bound(int parent, const std::string& name, const std::string& parent_path,
                       std::size_t depth) {
    struct Level {
      Descriptor fd;
      std::string path;
      std::vector<std::string> below;
      std::size_t next = 0;
    };
    std::vector<Level> levels;
    levels.reserve(kMaxGuardedDepth);
    const auto enter = [&](int at, const std::string& entered, const std::string& path) {
      if (beyond_ >= bounds_.beyond || depth + levels.size() + 1 >= kMaxGuardedDepth) {
        findings.complete = false;
        return;
      }
      ++beyond_;
      auto fd = open_folder(at, entered, true);
      if (!fd) {
        if (!gone(errno)) findings.complete = false;
        return;
      }
      Listing listing;
      if (!read_listing(fd.get(), entered, path, places_, listing)) {
        findings.complete = false;
        return;
      }
      Folder seen;
      seen.listing = std::move(listing);
      auto below = std::move(seen.listing.below);
      report(seen, path);
      if (seen.listing.git_shaped) return;
      levels.push_back({std::move(fd), path, std::move(below), 0});
    };
    enter(parent, name, join(parent_path, name));
    while (!levels.empty()) {
      auto& level = levels.back();
      if (level.next == level.below.size()) {
        levels.pop_back();
        continue;
      }
      const auto& next = level.below[level.next++];
      enter(level.fd.get(), next, join(level.path, next));
    }
  }

  GuardedTree::Bounds bounds_;
  std::size_t& kept_;
  const ReachPlaces& places_;
  timespec started_;
  FolderWatch* watch_;
  FolderWatch::Changes changes_;
  std::size_t beyond_ = 0;
};

}  // namespace

GuardedTree::GuardedTree(GuardWatch& watch) : watch_(&watch) {}
GuardedTree::GuardedTree(GuardedTree&&) noexcept = default;
GuardedTree& GuardedTree::operator=(GuardedTree&&) noexcept = default;
GuardedTree::~GuardedTree() = default;

GuardedFindings GuardedTree::look(const std::vector<fs::path>& edit_folders, Bounds bounds) {
  const auto places = ReachPlaces::of_this_machine();
  // The edit folders kept from before, each still granted; others dropped.
  std::vector<std::unique_ptr<Folder>> roots;
  for (const auto& folder : edit_folders) {
    auto found = std::find_if(roots_.begin(), roots_.end(), [&](const auto& kept) {
      return kept && kept->name == folder.native();
    });
    if (found != roots_.end()) {
      roots.push_back(std::move(*found));
      continue;
    }
    auto made = std::make_unique<Folder>();
    made->name = folder.native();
    roots.push_back(std::move(made));
    ++kept_;
  }
  // The edit folders are those of the last look, none dropped.
  const bool same_roots =
      roots.size() == roots_.size() &&
      std::none_of(roots_.begin(), roots_.end(), [](const auto& kept) { return kept != nullptr; });
  for (const auto& dropped : roots_) {
    if (dropped) kept_ -= forget(*dropped, &watch_->watch());
  }
  roots_.clear();

  auto changes = watch_->take_changes(GuardWatch::Reader::tree);
  // Nothing was told of since a look that found all it looks for
  // settled: that look's findings stand, once each edit folder is still
  // the folder it was (a folder above it may have been moved, which its
  // watch does not tell).
  const bool same_as_last = last_found_ && !changes.all && changes.changed.empty() &&
                            bounds.kept == last_kept_bound_ && same_roots &&
                            std::all_of(roots.begin(), roots.end(), [](const auto& root) {
                              struct stat info {};
                              return ::lstat(root->name.c_str(), &info) == 0 &&
                                     S_ISDIR(info.st_mode) && same_folder(root->status, info);
                            });
  if (same_as_last) {
    roots_ = std::move(roots);
    last_listed_ = 0;
    last_looked_at_ = roots_.size();
    return *last_found_;
  }
  last_found_.reset();
  Look look(bounds, kept_, places, watch_->now(), &watch_->watch(), std::move(changes));
  for (auto& root : roots) {
    std::string path;
    if (!look.folder(*root, nullptr, path, 0, false)) {
      // No longer there: nothing below it to guard.
      kept_ -= look.forget(*root);
      continue;
    }
    roots_.push_back(std::move(root));
  }
  last_listed_ = look.listed;
  last_looked_at_ = look.looked_at;
  auto findings = std::move(look.findings);
  if (kept_ > bounds.kept) findings.complete = false;
  if (look.settled && findings.complete && roots_.size() == roots.size()) {
    last_found_ = findings;
    last_kept_bound_ = bounds.kept;
  }
  return findings;
}

}  // namespace zembric::agent_reach
