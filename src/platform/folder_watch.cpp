#include "platform/folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

namespace zembric::platform {

namespace {

// What changes a folder's listing. Changes to its files' contents or times
// are not asked for: they would only cost reading it again.
constexpr std::uint32_t kListingEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What changes a file, whichever name it is reached by. A write through a
// mapping is told of when the file opened to write it is closed.
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// The watches the whole process may take: a quarter of the person's, which
// every program they run draws on.
std::size_t system_share() {
  static const std::size_t share = [] {
    std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
    std::size_t watches = 0;
    return limit >> watches ? watches / 4 : 0;
  }();
  return share;
}

// Those every FolderWatch of the process holds.
std::atomic<std::size_t> watches_held{0};

}  // namespace

FolderWatch::FolderWatch(std::size_t max_folders)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), max_folders_(max_folders) {}

FolderWatch::~FolderWatch() {
  watches_held -= added_.size();
  if (fd_ >= 0) ::close(fd_);
}

FolderWatch::Id FolderWatch::add(int fd, What what) {
  const auto events = what == What::folder ? kListingEvents : kFileEvents;
  if (fd_ < 0 || fd < 0) return kNone;
  // Through the descriptor, not a path: what is watched is the folder
  // opened, whatever its path leads to now.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const bool full = added_.size() >= max_folders_ || watches_held >= system_share();
  if (full) {
    // Only one already watched (reached again, perhaps by another path).
    const Id id = ::inotify_add_watch(fd_, path.c_str(), events | IN_MASK_CREATE);
    if (id >= 0) {
      ::inotify_rm_watch(fd_, id);
      return kNone;
    }
    if (errno != EEXIST) return kNone;
  }
  const Id id = ::inotify_add_watch(fd_, path.c_str(), events);
  if (id < 0) return kNone;
  if (added_[id]++ == 0) ++watches_held;
  return id;
}

void FolderWatch::release(Id id) {
  const auto found = added_.find(id);
  if (found == added_.end()) return;
  if (--found->second > 0) return;
  added_.erase(found);
  --watches_held;
  ::inotify_rm_watch(fd_, id);
}

FolderWatch::Changes FolderWatch::take_changes() {
  Changes changes;
  if (fd_ < 0) return changes;
  alignas(inotify_event) std::array<char, 8192> buffer;
  for (;;) {
    const auto got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        changes.all = true;
        continue;
      }
      changes.changed.insert(event->wd);
      // The system no longer watches it (the folder is gone).
      if ((event->mask & IN_IGNORED) && added_.erase(event->wd) > 0) --watches_held;
    }
  }
  return changes;
}

}  // namespace zembric::platform
