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
#include "platform/folder_watch.hpp"

namespace zembric::agent_reach {

namespace {

using platform::FolderWatch;

// Past this many folders kept, all are dropped and read afresh: what one
// chat's repositories need stays well below it.
constexpr std::size_t kMaxFoldersKnown = 16384;

bool no_such_folder(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// An absolute path spelled one way only: no empty, "." or ".." part, no
// slash at its end. Any other is not known here.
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

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string_view parent_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

struct KnownFolders::Folder {
  dev_t device = 0;
  ino_t inode = 0;
  // Unwatched, what it was read at: its listing stands while this does.
  timespec modified{};
  timespec changed{};
  bool settled = false;
  FolderWatch::Id watch = FolderWatch::kNone;
  std::uint64_t confirmed = 0;  // the look it was last known in
  std::uint64_t read_in = 0;    // the look it was last read in
  bool stale = false;           // read again when next asked after
  std::vector<Item> items;      // by name

  const Item* find(std::string_view name) const {
    const auto at =
        std::lower_bound(items.begin(), items.end(), name,
                         [](const Item& item, std::string_view n) { return item.name < n; });
    return at != items.end() && at->name == name ? &*at : nullptr;
  }
};

KnownFolders::KnownFolders(GuardWatch& watch) : guard_(&watch), watch_(&watch.watch()) {}
KnownFolders::KnownFolders(KnownFolders&&) noexcept = default;
KnownFolders& KnownFolders::operator=(KnownFolders&&) noexcept = default;
KnownFolders::~KnownFolders() = default;

void KnownFolders::begin(const std::vector<std::filesystem::path>& edit_folders) {
  ++look_;
  auto changes = guard_->take_changes(GuardWatch::Reader::folders);
  touched_ = std::move(changes.changed);
  all_touched_ = changes.all;
  // What was changed is read again when next asked after, whenever that
  // is: by then its watch may be gone with it, and its inode's number
  // given to another file.
  const auto touched = [&](FolderWatch::Id id) {
    return id != FolderWatch::kNone && (all_touched_ || touched_.contains(id));
  };
  for (const auto& [path, folder] : folders_) {
    if (touched(folder->watch)) folder->stale = true;
    // One unwatched is known only when asked after, by its status.
    if (folder->stale || folder->watch == FolderWatch::kNone) ++generation_;
  }
  std::erase_if(files_, [&](const auto& kept) {
    if (!touched(kept.second.watch)) return false;
    watch_->release(kept.second.watch);
    return true;
  });
  edit_folders_.clear();
  for (const auto& folder : edit_folders) edit_folders_.push_back(folder.native());
  if (folders_.size() > kMaxFoldersKnown || files_.size() > kMaxFoldersKnown) {
    for (const auto& [path, folder] : folders_) {
      if (folder->watch != FolderWatch::kNone) watch_->release(folder->watch);
    }
    for (const auto& [path, file] : files_) watch_->release(file.watch);
    ++generation_;
    folders_.clear();
    files_.clear();
  }
}

bool KnownFolders::in_edit_folder(std::string_view path) const {
  if (!plain_absolute(path)) return false;
  return std::any_of(edit_folders_.begin(), edit_folders_.end(), [&](const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) &&
           (folder.back() == '/' || path[folder.size()] == '/');
  });
}

KnownFolders::Folder* KnownFolders::folder(std::string_view path, bool& absent) {
  absent = false;
  const auto kept_at = folders_.find(path);
  Folder* kept = kept_at != folders_.end() ? kept_at->second.get() : nullptr;
  if (kept != nullptr && kept->confirmed == look_ && !kept->stale) return kept;
  Found expected{Found::Kind::folder};
  const bool edit_folder =
      std::find(edit_folders_.begin(), edit_folders_.end(), path) != edit_folders_.end();
  if (edit_folder) {
    struct stat info {};
    if (::lstat(std::string(path).c_str(), &info) != 0) {
      absent = no_such_folder(errno);
      return nullptr;
    }
    if (!S_ISDIR(info.st_mode)) return nullptr;
    expected.device = info.st_dev;
    expected.inode = info.st_ino;
  } else {
    if (!in_edit_folder(path)) return nullptr;
    const auto parent = parent_part(path);
    bool parent_absent = false;
    Folder* up = folder(parent, parent_absent);
    if (up == nullptr) {
      absent = parent_absent;
      return nullptr;
    }
    const auto* item = up->find(std::string_view(path).substr(parent.size() + 1));
    if (item == nullptr || item->type == DT_REG) {
      // Nothing below a file either.
      absent = true;
      return nullptr;
    }
    if (item->type != DT_DIR) return nullptr;
    expected.device = up->device;
    expected.inode = item->inode;
  }
  const bool same = kept != nullptr && !kept->stale && kept->inode == expected.inode &&
                    kept->device == expected.device;
  if (same && kept->watch != FolderWatch::kNone && !all_touched_ &&
      !touched_.contains(kept->watch)) {
    kept->confirmed = look_;
    return kept;
  }
  if (same && kept->watch == FolderWatch::kNone && kept->settled && status_stands(path, *kept)) {
    kept->confirmed = look_;
    return kept;
  }
  return read(path, kept, expected);
}

bool KnownFolders::status_stands(std::string_view path, const Folder& kept) const {
  struct stat info {};
  return ::lstat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_ino == kept.inode && info.st_dev == kept.device &&
         same_time(info.st_mtim, kept.modified) && same_time(info.st_ctim, kept.changed);
}

KnownFolders::Folder* KnownFolders::read(std::string_view path, Folder* kept,
                                         const Found& expected) {
  ++generation_;
  // Taken before the status is: a change after it lies within its blur.
  const auto read_at = guard_->now();
  const std::string text(path);
  int fd = -1;
  do {
    fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat info {};
  // Another folder than its parent's listing names (a mount, or a change
  // since): not known here.
  if (::fstat(fd, &info) != 0 || info.st_ino != expected.inode || info.st_dev != expected.device) {
    ::close(fd);
    return nullptr;
  }
  // Watched before it is read: a change made while it is read is told.
  const auto watch = watch_->add(fd);
  std::vector<Item> items;
  const bool whole =
      for_each_entry(fd, [&](std::string_view name, unsigned char type, ino_t inode) {
        items.push_back({std::string(name), type, inode});
      });
  ::close(fd);
  if (kept == nullptr) {
    auto& slot = folders_[text];
    slot = std::make_unique<Folder>();
    kept = slot.get();
  } else if (kept->watch != FolderWatch::kNone) {
    watch_->release(kept->watch);
  }
  kept->watch = watch;
  if (!whole) {
    if (watch != FolderWatch::kNone) watch_->release(watch);
    kept->watch = FolderWatch::kNone;
    kept->confirmed = 0;
    return nullptr;
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.name < b.name; });
  kept->device = info.st_dev;
  kept->inode = info.st_ino;
  kept->modified = info.st_mtim;
  kept->changed = info.st_ctim;
  kept->settled = status_settled(read_at, info.st_mtim, info.st_ctim);
  kept->items = std::move(items);
  kept->confirmed = look_;
  kept->read_in = look_;
  kept->stale = false;
  return kept;
}

KnownFolders::Found KnownFolders::find(std::string_view path) {
  if (!in_edit_folder(path)) return {};
  bool absent = false;
  const auto parent = parent_part(path);
  const Folder* up = folder(parent, absent);
  if (up == nullptr) return {absent ? Found::Kind::absent : Found::Kind::unknown};
  const auto* item = up->find(std::string_view(path).substr(parent.size() + 1));
  if (item == nullptr) return {Found::Kind::absent};
  if (item->type == DT_DIR) return {Found::Kind::folder, up->device, item->inode};
  return {Found::Kind::other, up->device, item->inode};
}

const std::vector<KnownFolders::Item>* KnownFolders::entries(std::string_view path) {
  bool absent = false;
  const Folder* found = folder(path, absent);
  return found != nullptr ? &found->items : nullptr;
}

bool KnownFolders::unchanged_since_last_look(std::string_view path) {
  bool absent = false;
  const Folder* found = folder(path, absent);
  return found != nullptr && found->read_in < look_ && found->confirmed == look_;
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
  for (const auto at : {parent_part(path), path}) {
    if (const auto found = folders_.find(at); found != folders_.end()) found->second->stale = true;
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
  const auto watch = S_ISREG(info.st_mode) && in_edit_folder(path)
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
  if (file.serial != watched || all_touched_ || touched_.contains(file.watch)) return false;
  // The name still leads to it.
  const auto now = find(path);
  return now.kind == Found::Kind::other && now.inode == file.inode;
}

}  // namespace zembric::agent_reach
