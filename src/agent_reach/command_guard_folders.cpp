#include "agent_reach/command_guard_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "agent_reach/command_guard_entries.hpp"
#include "agent_reach/kept_out.hpp"
#include "platform/folder_watch.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;
using platform::FolderWatch;

namespace {

// Past this many folders kept with their whole listing, those listings are
// dropped and read afresh when asked after: what one chat's repositories
// need stays well below it.
constexpr std::size_t kMaxListingsKept = 16384;

// A time to the nanosecond in one number: a kept folder holds two.
std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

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

// A folder below `parent` (AT_FDCWD with a whole path) by its name, never
// through a link. `listing`: open to read its entries, else only to reach
// what lies below it.
Descriptor open_folder(int parent, const char* name, bool listing) {
  const int flags = (listing ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  do {
    fd = ::openat(parent, name, flags);
  } while (fd < 0 && errno == EINTR);
  return Descriptor(fd);
}

// Why a folder could not be looked at: gone (it was removed or replaced by
// something else, and what replaced it is looked at from its parent's
// listing) or unknown (it is there, and what it holds is not known).
bool gone(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

bool no_such_folder(int error) {
  return error == ENOENT || error == ENOTDIR;
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// An absolute path spelled one way only: no empty, "." or ".." part, no
// slash at its end. Any other is not known to the look-ups.
bool plain_absolute(std::string_view path) {
  if (!path.starts_with('/') || path.ends_with('/')) return false;
  for (std::size_t at = 1; at <= path.size();) {
    const auto end = std::min(path.find('/', at), path.size());
    const auto part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

std::string_view parent_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string_view last_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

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

// What one reading of a folder holds: what the walk looks for, the folders
// below it, and (when asked for) every entry.
struct Listing {
  bool dot_git = false;
  bool git_shaped = false;
  // Its shape depends on where a link leads, which can change while the
  // folder's own entries stay: judged again at each look.
  bool shape_by_link = false;
  // The folders the walk looks through, by name.
  std::vector<std::string> walked;
  // Every folder in it, by name: those the look-ups asked after are kept.
  std::vector<std::string> folders;
  std::vector<std::string> command_files;
  std::vector<std::string> hook_folders;
  std::vector<KnownFolders::Item> items;
};

// Reads the open folder's entries. `path` is its whole path (for its name,
// and home's hidden entries); `root` whether it is an edit folder (whose
// shape does not stop the walk). False when it could not be read whole.
bool read_listing(int fd, std::string_view path, bool root, bool items, const ReachPlaces& places,
                  Listing& listing) {
  const auto name = last_part(path);
  bool head = false;
  bool inside = false;
  const bool whole =
      for_each_entry(fd, [&](std::string_view found, unsigned char type, ino_t inode) {
        if (items) listing.items.push_back({std::string(found), type, inode});
        if (type == DT_DIR) listing.folders.emplace_back(found);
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
          listing.walked.emplace_back(found);
          return;
        }
        if (is_command_file_name(name, found)) listing.command_files.emplace_back(found);
      });
  if (!whole) return false;
  listing.git_shaped = head && inside && git_shaped_at(fd);
  if (!(head && inside)) listing.shape_by_link = false;
  // Nothing below a repository's internals is looked through.
  if (listing.git_shaped && !root) listing.walked.clear();
  std::sort(listing.walked.begin(), listing.walked.end());
  std::sort(listing.folders.begin(), listing.folders.end());
  std::sort(
      listing.items.begin(), listing.items.end(),
      [](const KnownFolders::Item& a, const KnownFolders::Item& b) { return a.name < b.name; });
  return true;
}

}  // namespace

// What is kept of a folder beside its identity, times and the folders below
// it, where there is any: most folders of a large tree keep none.
struct FolderDetail {
  std::vector<std::string> command_files;
  std::vector<std::string> hook_folders;
  // Its whole listing, by name, once a look-up asked after it.
  std::optional<std::vector<KnownFolders::Item>> items;
  std::uint32_t confirmed = 0;  // the look it was last known in, for the look-ups
  std::uint32_t read_in = 0;    // the look it was last read in
  bool empty() const { return command_files.empty() && hook_folders.empty() && !items; }
};

struct KnownFolders::Folder {
  std::string name;  // in its parent; an edit folder's whole path
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  FolderWatch::Id watch = FolderWatch::kNone;
  // Its listing stands: watched, until told of a change; else while its
  // status does, which was settled when read.
  bool trusted : 1 = false;
  // Told of a change, or changed by the guard: read again when next asked
  // after, by the walk or a look-up.
  bool stale : 1 = false;
  // The walk looks through it (else only the look-ups asked after it).
  bool walked : 1 = false;
  // Every folder below it the walk looks through is kept.
  bool whole : 1 = true;
  // What the walk keeps of it may not say what it holds (a look-up read it
  // since, or the bound of folders kept was met in it): the walk reads it
  // again.
  bool relist : 1 = false;
  bool dot_git : 1 = false;
  bool git_shaped : 1 = false;
  bool shape_by_link : 1 = false;
  std::unique_ptr<FolderDetail> detail;
  std::vector<std::unique_ptr<Folder>> below;  // by name

  const std::vector<Item>* items() const {
    return detail && detail->items ? &*detail->items : nullptr;
  }
  const Item* item(std::string_view name) const {
    const auto* all = items();
    if (all == nullptr) return nullptr;
    const auto at =
        std::lower_bound(all->begin(), all->end(), name,
                         [](const Item& item, std::string_view n) { return item.name < n; });
    return at != all->end() && at->name == name ? &*at : nullptr;
  }
  Folder* child(std::string_view name) const {
    const auto at =
        std::lower_bound(below.begin(), below.end(), name,
                         [](const auto& kept, std::string_view n) { return kept->name < n; });
    return at != below.end() && (*at)->name == name ? at->get() : nullptr;
  }
  bool same_folder(const struct stat& info) const {
    return device == info.st_dev && inode == info.st_ino;
  }
  bool same_status(const struct stat& info) const {
    return same_folder(info) && modified == nanoseconds(info.st_mtim) &&
           changed == nanoseconds(info.st_ctim);
  }
  // Takes what `listing`, read at `info`, says of it; `read_at` says
  // whether that status is settled.
  void take(const struct stat& info, FolderWatch::Id now_watched, const timespec& read_at,
            Listing& listing) {
    device = info.st_dev;
    inode = info.st_ino;
    modified = nanoseconds(info.st_mtim);
    changed = nanoseconds(info.st_ctim);
    watch = now_watched;
    // Unwatched, either time within the clock's blur of now: a change made
    // next could leave both as they are.
    trusted =
        now_watched != FolderWatch::kNone || status_settled(read_at, info.st_mtim, info.st_ctim);
    stale = false;
    dot_git = listing.dot_git;
    git_shaped = listing.git_shaped;
    shape_by_link = listing.shape_by_link;
    if (!detail && (!listing.command_files.empty() || !listing.hook_folders.empty())) {
      detail = std::make_unique<FolderDetail>();
    }
    if (detail) {
      detail->command_files = std::move(listing.command_files);
      detail->hook_folders = std::move(listing.hook_folders);
      if (detail->empty()) detail.reset();
    }
  }
};

namespace {

using Folder = KnownFolders::Folder;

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
      fd_ = open_folder(at, folder_.name.c_str(), false);
      struct stat info {};
      if (fd_ && (::fstat(fd_.get(), &info) != 0 || !folder_.same_folder(info))) {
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

}  // namespace

// One look through the kept folders, and the folders past them.
class KnownFolders::Look {
 public:
  Look(KnownFolders& known, Bounds bounds, const ReachPlaces& places, timespec started)
      : known_(known), bounds_(bounds), places_(places), started_(started) {}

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
  bool folder(Folder& folder, Way* parent, std::string& path, std::size_t depth, bool verify);

 private:
  bool look_at(Folder& folder, Way* parent, std::string& path, std::size_t depth, bool verify);
  bool unknown_unless_gone(Folder& folder) {
    if (gone(errno)) return false;
    return unknown(folder);
  }
  bool unknown(Folder& folder) {
    folder.trusted = false;
    findings.complete = false;
    return true;
  }
  bool relist(Folder& folder, int fd, const std::string& path, std::size_t depth, bool root);
  void report(const Folder& folder, const std::string& path);
  void report(const Listing& listing, const std::string& path);
  void look_past_bound(int parent, const std::string& name, const std::string& parent_path,
                       std::size_t depth);

  KnownFolders& known_;
  Bounds bounds_;
  const ReachPlaces& places_;
  timespec started_;
  std::size_t beyond_ = 0;
};

bool KnownFolders::Look::folder(Folder& folder, Way* parent, std::string& path, std::size_t depth,
                                bool verify) {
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

bool KnownFolders::Look::look_at(Folder& folder, Way* parent, std::string& path, std::size_t depth,
                                 bool verify) {
  const bool root = parent == nullptr;
  Way here = root ? Way(folder) : Way(*parent, folder);
  // A watched folder that nothing changed is known as it was, without a
  // look; any other is known by its status, taken from its parent. One the
  // watch told of is read again whatever its status says: it may be gone,
  // with its watch, and another made under its inode's number within the
  // same tick.
  const bool watched = folder.watch != FolderWatch::kNone;
  const bool untouched = watched && folder.trusted && !folder.stale && !folder.relist;
  bool relisted = false;
  if (root || verify || !untouched) {
    ++looked_at;
    struct stat info {};
    if (::fstatat(here.parent(), folder.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return unknown_unless_gone(folder);
    }
    if (!S_ISDIR(info.st_mode)) return false;
    const bool holds =
        untouched ? folder.same_folder(info)
                  : !folder.stale && !folder.relist && folder.trusted && folder.same_status(info);
    if (!holds) {
      auto fd = open_folder(here.parent(), folder.name.c_str(), true);
      if (!fd) return unknown_unless_gone(folder);
      if (!relist(folder, fd.get(), path, depth, root)) return unknown(folder);
      here.adopt(std::move(fd));
      relisted = true;
    }
  }
  if (!relisted && folder.detail && folder.detail->items) {
    folder.detail->confirmed = known_.look_;
  }
  if (folder.shape_by_link) {
    const int fd = here.get();
    if (fd < 0) return unknown(folder);
    folder.git_shaped = git_shaped_at(fd);
  }
  if (folder.watch == FolderWatch::kNone || !folder.trusted || !folder.whole ||
      folder.shape_by_link) {
    settled = false;
  }
  report(folder, path);
  if (folder.git_shaped && !root) {
    // git takes it for a repository's internals: it is guarded whole, and
    // nothing below it is looked through (what the look-ups asked after
    // there is kept).
    std::erase_if(folder.below, [&](const auto& below) {
      if (!below->walked) return false;
      known_.forget(*below);
      return true;
    });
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
    if (!below->walked || this->folder(*below, &here, path, depth + 1, relisted)) {
      kept_below.push_back(std::move(below));
    } else {
      known_.forget(*below);
      // The parent's listing named it; it is not what it was: the parent
      // is read again next time.
      folder.trusted = false;
    }
  }
  folder.below = std::move(kept_below);
  return true;
}

// Reads the open folder's entries again, keeping what is kept of the
// folders below it still there by name.
bool KnownFolders::Look::relist(Folder& folder, int fd, const std::string& path, std::size_t depth,
                                bool root) {
  ++listed;
  // Watched before it is read: a change made while it is read is told.
  auto& watch = *known_.watch_;
  const auto now_watched = watch.add(fd);
  if (folder.watch != FolderWatch::kNone) watch.release(folder.watch);
  folder.watch = now_watched;
  struct stat info {};
  const bool items = folder.items() != nullptr;
  Listing listing;
  if (::fstat(fd, &info) != 0 || !read_listing(fd, path, root, items, places_, listing)) {
    return false;
  }
  folder.take(info, now_watched, started_, listing);
  folder.whole = true;
  folder.relist = false;
  if (items) {
    ++known_.generation_;
    folder.detail->items = std::move(listing.items);
    folder.detail->confirmed = known_.look_;
    folder.detail->read_in = known_.look_;
  }
  // The folders below, by name: those the walk looks through, kept while
  // the bound lasts; those only the look-ups asked after, while they are
  // still folders.
  std::vector<std::unique_ptr<Folder>> below;
  below.reserve(listing.walked.size());
  auto old = folder.below.begin();
  const auto pass = [&] {
    auto& kept = *old++;
    if (!kept->walked &&
        std::binary_search(listing.folders.begin(), listing.folders.end(), kept->name)) {
      below.push_back(std::move(kept));
    } else {
      known_.forget(*kept);
    }
  };
  for (auto& name : listing.walked) {
    while (old != folder.below.end() && (*old)->name < name) pass();
    if (old != folder.below.end() && (*old)->name == name) {
      auto& kept = *old++;
      if (!kept->walked && known_.walked_ < bounds_.kept) {
        // The walk looks through it now: all below it is looked at again.
        kept->walked = true;
        kept->relist = true;
        ++known_.walked_;
      }
      const bool walked = kept->walked;
      below.push_back(std::move(kept));
      if (walked) continue;
    } else if (known_.walked_ < bounds_.kept) {
      auto made = std::make_unique<Folder>();
      made->name = std::move(name);
      made->walked = true;
      below.push_back(std::move(made));
      ++known_.walked_;
      continue;
    }
    // Not kept: read again at each look, which meets the bound again.
    folder.whole = false;
    folder.relist = true;
    look_past_bound(fd, name, path, depth);
  }
  while (old != folder.below.end()) pass();
  folder.below = std::move(below);
  return true;
}

void KnownFolders::Look::report(const Folder& folder, const std::string& path) {
  if (!folder.dot_git && !folder.git_shaped && !folder.detail) return;
  const fs::path here(path);
  if (folder.dot_git) findings.repositories.push_back(here / ".git");
  if (folder.git_shaped) findings.git_folders.push_back(here);
  if (!folder.detail) return;
  for (const auto& name : folder.detail->command_files) {
    findings.command_files.push_back(here / name);
  }
  for (const auto& name : folder.detail->hook_folders) findings.hook_folders.push_back(here / name);
}

void KnownFolders::Look::report(const Listing& listing, const std::string& path) {
  const fs::path here(path);
  if (listing.dot_git) findings.repositories.push_back(here / ".git");
  if (listing.git_shaped) findings.git_folders.push_back(here);
  for (const auto& name : listing.command_files) findings.command_files.push_back(here / name);
  for (const auto& name : listing.hook_folders) findings.hook_folders.push_back(here / name);
}

// Looks through the folder `name` below the open `parent` and all below it
// without keeping any, while the bound of folders looked through lasts.
void KnownFolders::Look::look_past_bound(int parent, const std::string& name,
                                         const std::string& parent_path, std::size_t depth) {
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
    auto fd = open_folder(at, entered.c_str(), true);
    if (!fd) {
      if (!gone(errno)) findings.complete = false;
      return;
    }
    Listing listing;
    if (!read_listing(fd.get(), path, false, false, places_, listing)) {
      findings.complete = false;
      return;
    }
    report(listing, path);
    if (listing.git_shaped) return;
    levels.push_back({std::move(fd), path, std::move(listing.walked), 0});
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

KnownFolders::KnownFolders(GuardWatch& watch) : guard_(&watch), watch_(&watch.watch()) {}
KnownFolders::KnownFolders(KnownFolders&&) noexcept = default;
KnownFolders& KnownFolders::operator=(KnownFolders&&) noexcept = default;
KnownFolders::~KnownFolders() = default;

void KnownFolders::forget(Folder& folder) {
  if (folder.watch != FolderWatch::kNone) watch_->release(folder.watch);
  folder.watch = FolderWatch::kNone;
  if (folder.walked) --walked_;
  listed_.erase(&folder);
  for (const auto& below : folder.below) forget(*below);
}

void KnownFolders::take_changes() {
  auto changes = guard_->take_changes();
  if (!changes.all && changes.changed.empty()) return;
  last_found_.reset();
  // What was changed is read again when next asked after, whenever that
  // is: by then its watch may be gone with it, and its inode's number
  // given to another file.
  const auto mark = [&](auto& self, Folder& folder) -> void {
    if (folder.watch != FolderWatch::kNone && changes.touches(folder.watch)) {
      folder.stale = true;
      if (folder.items() != nullptr) ++generation_;
    }
    for (const auto& below : folder.below) self(self, *below);
  };
  for (const auto& root : roots_) mark(mark, *root);
  std::erase_if(files_, [&](const auto& kept) {
    if (!changes.touches(kept.second.watch)) return false;
    watch_->release(kept.second.watch);
    return true;
  });
}

void KnownFolders::keep_roots(const std::vector<fs::path>& edit_folders) {
  std::vector<std::unique_ptr<Folder>> roots;
  for (const auto& folder : edit_folders) {
    if (std::any_of(roots.begin(), roots.end(),
                    [&](const auto& kept) { return kept->name == folder.native(); })) {
      continue;
    }
    auto found = std::find_if(roots_.begin(), roots_.end(), [&](const auto& kept) {
      return kept && kept->name == folder.native();
    });
    if (found != roots_.end()) {
      roots.push_back(std::move(*found));
      continue;
    }
    auto made = std::make_unique<Folder>();
    made->name = folder.native();
    made->walked = true;
    roots.push_back(std::move(made));
    ++walked_;
    last_found_.reset();
  }
  for (const auto& dropped : roots_) {
    if (!dropped) continue;
    forget(*dropped);
    last_found_.reset();
  }
  roots_ = std::move(roots);
}

void KnownFolders::drop_lookups() {
  ++generation_;
  const auto drop = [&](auto& self, Folder& folder) -> void {
    if (folder.detail) {
      folder.detail->items.reset();
      if (folder.detail->empty()) folder.detail.reset();
    }
    std::erase_if(folder.below, [&](const auto& below) {
      if (below->walked) return false;
      forget(*below);
      return true;
    });
    for (const auto& below : folder.below) self(self, *below);
  };
  for (const auto& root : roots_) drop(drop, *root);
  listed_.clear();
  for (const auto& [path, file] : files_) watch_->release(file.watch);
  files_.clear();
}

void KnownFolders::begin(const std::vector<fs::path>& edit_folders) {
  ++look_;
  take_changes();
  keep_roots(edit_folders);
  edit_folders_.clear();
  for (const auto& folder : edit_folders) edit_folders_.push_back(folder.native());
  // One unwatched is known only when asked after, by its status.
  for (const auto* folder : listed_) {
    if (folder->stale || folder->watch == FolderWatch::kNone) {
      ++generation_;
      break;
    }
  }
  if (listed_.size() > kMaxListingsKept || files_.size() > kMaxListingsKept) drop_lookups();
}

GuardedFindings KnownFolders::look(const std::vector<fs::path>& edit_folders, Bounds bounds) {
  const auto places = ReachPlaces::of_this_machine();
  take_changes();
  keep_roots(edit_folders);
  // Nothing was told of since a look that found all it looks for settled:
  // that look's findings stand, once each edit folder is still the folder
  // it was (a folder above it may have been moved, which its watch does not
  // tell).
  const bool same_as_last = last_found_ && bounds.kept == last_kept_bound_ &&
                            std::all_of(roots_.begin(), roots_.end(), [](const auto& root) {
                              struct stat info {};
                              return ::lstat(root->name.c_str(), &info) == 0 &&
                                     S_ISDIR(info.st_mode) && root->same_folder(info);
                            });
  if (same_as_last) {
    last_listed_ = 0;
    last_looked_at_ = roots_.size();
    return *last_found_;
  }
  last_found_.reset();
  Look look(*this, bounds, places, guard_->now());
  std::vector<std::unique_ptr<Folder>> roots;
  const auto all_roots = roots_.size();
  for (auto& root : roots_) {
    std::string path;
    if (!look.folder(*root, nullptr, path, 0, false)) {
      // No longer there: nothing below it to guard.
      forget(*root);
      continue;
    }
    roots.push_back(std::move(root));
  }
  roots_ = std::move(roots);
  last_listed_ = look.listed;
  last_looked_at_ = look.looked_at;
  auto findings = std::move(look.findings);
  if (walked_ > bounds.kept) findings.complete = false;
  if (look.settled && findings.complete && roots_.size() == all_roots) {
    last_found_ = findings;
    last_kept_bound_ = bounds.kept;
  }
  return findings;
}

const std::string* KnownFolders::edit_folder_of(std::string_view path) const {
  if (!plain_absolute(path)) return nullptr;
  for (const auto& folder : edit_folders_) {
    if (path.size() > folder.size() && path.starts_with(folder) &&
        (folder.back() == '/' || path[folder.size()] == '/')) {
      return &folder;
    }
  }
  const auto exact = std::find(edit_folders_.begin(), edit_folders_.end(), path);
  return exact != edit_folders_.end() ? &*exact : nullptr;
}

KnownFolders::Folder* KnownFolders::folder(std::string_view path, bool& absent) {
  absent = false;
  const auto* edit_folder = edit_folder_of(path);
  if (edit_folder == nullptr) return nullptr;
  Folder* kept = nullptr;
  Found expected{Found::Kind::folder};
  if (path == *edit_folder) {
    const auto root = std::find_if(roots_.begin(), roots_.end(),
                                   [&](const auto& root) { return root->name == path; });
    if (root == roots_.end()) return nullptr;
    kept = root->get();
    if (kept->items() != nullptr && kept->detail->confirmed == look_ && !kept->stale) return kept;
    struct stat info {};
    if (::lstat(std::string(path).c_str(), &info) != 0) {
      absent = no_such_folder(errno);
      return nullptr;
    }
    if (!S_ISDIR(info.st_mode)) return nullptr;
    expected.device = info.st_dev;
    expected.inode = info.st_ino;
  } else {
    const auto parent = parent_part(path);
    bool parent_absent = false;
    Folder* up = folder(parent, parent_absent);
    if (up == nullptr) {
      absent = parent_absent;
      return nullptr;
    }
    const auto name = path.substr(parent.size() + 1);
    kept = up->child(name);
    if (kept != nullptr && kept->items() != nullptr && kept->detail->confirmed == look_ &&
        !kept->stale) {
      return kept;
    }
    const auto* item = up->item(name);
    if (item == nullptr || item->type == DT_REG) {
      // Nothing below a file either.
      absent = true;
      return nullptr;
    }
    if (item->type != DT_DIR) return nullptr;
    expected.device = up->device;
    expected.inode = item->inode;
    if (kept == nullptr) {
      // Asked after only here: the walk keeps it when it looks through it.
      auto made = std::make_unique<Folder>();
      made->name = std::string(name);
      kept = made.get();
      const auto at =
          std::lower_bound(up->below.begin(), up->below.end(), name,
                           [](const auto& below, std::string_view n) { return below->name < n; });
      up->below.insert(at, std::move(made));
    }
  }
  const bool same = kept->items() != nullptr && !kept->stale && kept->trusted &&
                    kept->inode == expected.inode && kept->device == expected.device;
  if (same && (kept->watch != FolderWatch::kNone || status_stands(path, *kept))) {
    kept->detail->confirmed = look_;
    return kept;
  }
  return read(path, *kept, expected);
}

bool KnownFolders::status_stands(std::string_view path, const Folder& kept) const {
  struct stat info {};
  return ::lstat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         kept.same_status(info);
}

KnownFolders::Folder* KnownFolders::read(std::string_view path, Folder& kept,
                                         const Found& expected) {
  ++generation_;
  // Taken before the status is: a change after it lies within its blur.
  const auto read_at = guard_->now();
  const std::string text(path);
  Descriptor fd = open_folder(AT_FDCWD, text.c_str(), true);
  if (!fd) return nullptr;
  struct stat info {};
  // Another folder than its parent's listing names (a mount, or a change
  // since): not known here.
  if (::fstat(fd.get(), &info) != 0 || info.st_ino != expected.inode ||
      info.st_dev != expected.device) {
    return nullptr;
  }
  // What the walk kept of it stands when nothing changed since it read it.
  const bool walk_stands = kept.trusted && !kept.stale && !kept.relist && kept.same_status(info) &&
                           status_settled(read_at, info.st_mtim, info.st_ctim);
  // Watched before it is read: a change made while it is read is told.
  const auto now_watched = watch_->add(fd.get());
  if (kept.watch != FolderWatch::kNone) watch_->release(kept.watch);
  kept.watch = now_watched;
  const bool root = path == *edit_folder_of(path);
  Listing listing;
  if (!read_listing(fd.get(), path, root, true, ReachPlaces::of_this_machine(), listing)) {
    if (now_watched != FolderWatch::kNone) watch_->release(now_watched);
    kept.watch = FolderWatch::kNone;
    kept.trusted = false;
    if (kept.detail) kept.detail->confirmed = 0;
    return nullptr;
  }
  kept.take(info, now_watched, read_at, listing);
  if (!kept.detail) kept.detail = std::make_unique<FolderDetail>();
  kept.detail->items = std::move(listing.items);
  kept.detail->confirmed = look_;
  kept.detail->read_in = look_;
  listed_.insert(&kept);
  // What only the look-ups asked after goes with its name.
  std::erase_if(kept.below, [&](const auto& below) {
    if (below->walked ||
        std::binary_search(listing.folders.begin(), listing.folders.end(), below->name)) {
      return false;
    }
    forget(*below);
    return true;
  });
  if (kept.walked && !walk_stands) {
    // The walk takes what it holds afresh, and looks at the folders below
    // it again.
    kept.relist = true;
    last_found_.reset();
  }
  return &kept;
}

KnownFolders::Found KnownFolders::find(std::string_view path) {
  const auto* edit_folder = edit_folder_of(path);
  if (edit_folder == nullptr || path == *edit_folder) return {};
  bool absent = false;
  const auto parent = parent_part(path);
  const Folder* up = folder(parent, absent);
  if (up == nullptr) return {absent ? Found::Kind::absent : Found::Kind::unknown};
  const auto* item = up->item(path.substr(parent.size() + 1));
  if (item == nullptr) return {Found::Kind::absent};
  if (item->type == DT_DIR) return {Found::Kind::folder, up->device, item->inode};
  return {Found::Kind::other, up->device, item->inode};
}

const std::vector<KnownFolders::Item>* KnownFolders::entries(std::string_view path) {
  bool absent = false;
  const Folder* found = folder(path, absent);
  return found != nullptr ? found->items() : nullptr;
}

bool KnownFolders::unchanged_since_last_look(std::string_view path) {
  bool absent = false;
  const Folder* found = folder(path, absent);
  return found != nullptr && found->detail->read_in < look_ && found->detail->confirmed == look_;
}

bool KnownFolders::unchanged_since(std::uint64_t generation) {
  for (const auto& folder : edit_folders_) {
    bool absent = false;
    if (this->folder(folder, absent) == nullptr) return false;
  }
  return generation_ == generation;
}

void KnownFolders::changed(std::string_view path) {
  ++generation_;
  last_found_.reset();
  for (const auto at : {parent_part(path), path}) {
    const auto* edit_folder = edit_folder_of(at);
    if (edit_folder == nullptr) continue;
    const auto root = std::find_if(roots_.begin(), roots_.end(),
                                   [&](const auto& root) { return root->name == *edit_folder; });
    if (root == roots_.end()) continue;
    Folder* found = root->get();
    for (auto rest = at.substr(edit_folder->size()); found != nullptr && !rest.empty();) {
      if (rest.starts_with('/')) rest.remove_prefix(1);
      const auto end = std::min(rest.find('/'), rest.size());
      found = found->child(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (found != nullptr) found->stale = true;
  }
  forget_file(path);
}

void KnownFolders::forget_file(std::string_view path) {
  const auto found = files_.find(path);
  if (found == files_.end()) return;
  watch_->release(found->second.watch);
  files_.erase(found);
}

std::optional<struct stat> KnownFolders::watch_file(std::string_view path, int fd,
                                                    std::uint64_t& watched) {
  watched = 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  // Watched afresh, before the one kept is let go: the same file keeps its
  // watch, and another (perhaps under the same inode number) gets its own.
  const auto* edit_folder = edit_folder_of(path);
  const auto watch = S_ISREG(info.st_mode) && edit_folder != nullptr && path != *edit_folder
                         ? watch_->add(fd, FolderWatch::What::file)
                         : FolderWatch::kNone;
  forget_file(path);
  if (watch == FolderWatch::kNone) return info;
  // Taken again: a change made before it was watched is in this status.
  if (::fstat(fd, &info) != 0) {
    watch_->release(watch);
    return std::nullopt;
  }
  watched = ++last_serial_;
  files_.emplace(std::string(path), File{watch, info.st_ino, watched});
  return info;
}

bool KnownFolders::file_untouched(std::string_view path, std::uint64_t watched) {
  const auto found = files_.find(path);
  if (watched == 0 || found == files_.end()) return false;
  const auto& file = found->second;
  if (file.serial != watched) return false;
  // The name still leads to it.
  const auto now = find(path);
  return now.kind == Found::Kind::other && now.inode == file.inode;
}

}  // namespace zembric::agent_reach
