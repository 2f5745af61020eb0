#include "platform/folder_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// What one FolderWatch holds of the shared instance, and what it has not
// been told yet.
struct Subscriber {
  struct Held {
    std::uint32_t count = 0;
    std::uint32_t events = 0;  // what it asked to be told of
  };
  explicit Subscriber(std::size_t max) : max_folders(max) {}
  std::size_t max_folders;
  std::unordered_map<FolderWatch::Id, Held> held;
  FolderWatch::Changes pending;
};

// One watch of the system's, on one inode, whoever of the process holds it:
// the system gives the same descriptor to each that asks for the inode.
struct Watch {
  dev_t device = 0;
  ino_t inode = 0;
  // Who holds it: nearly always one chat, kept without a list of its own
  // (a large tree has tens of thousands of watches).
  Subscriber* holder = nullptr;
  std::unique_ptr<std::vector<Subscriber*>> others;

  template <class Each>
  void each_holder(Each&& each) const {
    if (holder != nullptr) each(holder);
    if (others) {
      for (auto* other : *others) each(other);
    }
  }
  void hold(Subscriber* subscriber) {
    if (holder == nullptr) {
      holder = subscriber;
      return;
    }
    if (!others) others = std::make_unique<std::vector<Subscriber*>>();
    others->push_back(subscriber);
  }
  // Whether any still holds it.
  bool let_go(Subscriber* subscriber) {
    if (others) std::erase(*others, subscriber);
    if (holder == subscriber) {
      holder = nullptr;
      if (others && !others->empty()) {
        holder = others->back();
        others->pop_back();
      }
    }
    if (others && others->empty()) others.reset();
    return holder != nullptr;
  }
};

struct InodeHash {
  std::size_t operator()(const std::pair<dev_t, ino_t>& key) const {
    return std::hash<ino_t>{}(key.second) ^ (std::hash<dev_t>{}(key.first) << 1);
  }
};

// The process's one instance, whatever number of FolderWatch it holds: a
// person may open only a few (128 by default, for every program they run).
// It is opened by the first FolderWatch and closed with the last, so a
// process that watches nothing holds none of the person's.
struct Hub {
  int fd = -1;
  std::vector<Subscriber*> subscribers;
  std::unordered_map<int, Watch> watches;  // by descriptor
  std::unordered_map<std::pair<dev_t, ino_t>, int, InodeHash> by_inode;
  // Let go here, their removal still to be read: the system may give the
  // number again, and what it tells of the old one is not the new one's.
  std::unordered_map<int, std::size_t> removing;
};

// Guards the hub and every subscriber: chats look through their trees on
// different blocking threads, and one's reading takes the others' events
// too. Both are constant-initialised, so a FolderWatch may go at any time.
std::mutex hub_mutex;
std::unique_ptr<Hub> shared_hub;

void remove_watch(Hub& hub, int wd) {
  if (::inotify_rm_watch(hub.fd, wd) == 0) ++hub.removing[wd];
}

// Forgets the system's watch `found`, without asking the system.
void forget(Hub& hub, std::unordered_map<int, Watch>::iterator found) {
  const auto key = std::pair(found->second.device, found->second.inode);
  const auto at = hub.by_inode.find(key);
  if (at != hub.by_inode.end() && at->second == found->first) hub.by_inode.erase(at);
  hub.watches.erase(found);
}

// The system no longer watches it (its inode is gone): each that held it is
// told, and holds it no more.
void drop(Hub& hub, std::unordered_map<int, Watch>::iterator found) {
  found->second.each_holder([&](Subscriber* holder) {
    holder->pending.changed.insert(found->first);
    holder->held.erase(found->first);
  });
  forget(hub, found);
}

// `subscriber` lets go of `wd` whatever its count; the system's watch goes
// with its last holder.
void let_go(Hub& hub, Subscriber& subscriber, int wd) {
  subscriber.held.erase(wd);
  const auto found = hub.watches.find(wd);
  if (found == hub.watches.end()) return;
  if (found->second.let_go(&subscriber)) return;
  forget(hub, found);
  remove_watch(hub, wd);
}

// Reads all the system has told, into each subscriber's own.
void drain(Hub& hub) {
  if (hub.fd < 0) return;
  alignas(inotify_event) std::array<char, 8192> buffer;
  for (;;) {
    const auto got = ::read(hub.fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        for (auto* subscriber : hub.subscribers) subscriber->pending.all = true;
        // The removals let go of before it were read already, or lost with
        // the rest: none is still to come.
        hub.removing.clear();
        continue;
      }
      if (event->mask & IN_IGNORED) {
        const auto removing = hub.removing.find(event->wd);
        if (removing != hub.removing.end()) {
          if (--removing->second == 0) hub.removing.erase(removing);
          continue;
        }
      }
      const auto found = hub.watches.find(event->wd);
      if (found == hub.watches.end()) continue;
      if (event->mask & IN_IGNORED) {
        drop(hub, found);
        continue;
      }
      // Each is told only what it watches: the system's watch asks for what
      // all of them do.
      found->second.each_holder([&](Subscriber* holder) {
        const auto held = holder->held.find(event->wd);
        if (held != holder->held.end() && (event->mask & (held->second.events | IN_UNMOUNT))) {
          holder->pending.changed.insert(event->wd);
        }
      });
    }
  }
}

}  // namespace

struct FolderWatch::Member : Subscriber {
  using Subscriber::Subscriber;
};

FolderWatch::FolderWatch(std::size_t max_folders) : member_(std::make_unique<Member>(max_folders)) {
  const std::lock_guard lock(hub_mutex);
  if (!shared_hub) shared_hub = std::make_unique<Hub>();
  // Tried again by each that comes while none is open: the person may have
  // closed others since.
  if (shared_hub->fd < 0) shared_hub->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  shared_hub->subscribers.push_back(member_.get());
}

FolderWatch::~FolderWatch() {
  const std::lock_guard lock(hub_mutex);
  while (!member_->held.empty()) let_go(*shared_hub, *member_, member_->held.begin()->first);
  std::erase(shared_hub->subscribers, member_.get());
  if (!shared_hub->subscribers.empty()) return;
  if (shared_hub->fd >= 0) ::close(shared_hub->fd);
  shared_hub.reset();
}

FolderWatch::Id FolderWatch::add(int fd, What what) {
  const auto events = what == What::folder ? kListingEvents : kFileEvents;
  if (fd < 0) return kNone;
  const std::lock_guard lock(hub_mutex);
  auto& me = *member_;
  if (shared_hub->fd < 0) return kNone;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return kNone;
  const auto key = std::pair(info.st_dev, info.st_ino);
  const bool mine_full = me.held.size() >= me.max_folders;
  const bool all_full = shared_hub->watches.size() >= system_share();
  if (mine_full || all_full) {
    // Only one already watched (reached again, perhaps by another path),
    // and by this one when its own bound is reached. The system is asked
    // only then: a watch made and removed again tells every subscriber.
    const auto known = shared_hub->by_inode.find(key);
    if (known == shared_hub->by_inode.end()) return kNone;
    if (mine_full && !me.held.contains(known->second)) return kNone;
  }
  // Through the descriptor, not a path: what is watched is the folder
  // opened, whatever its path leads to now. Added to what others of the
  // process ask of the same inode, not in its place.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const Id id = ::inotify_add_watch(shared_hub->fd, path.c_str(), events | IN_MASK_ADD);
  if (id < 0) return kNone;
  auto found = shared_hub->watches.find(id);
  if (found != shared_hub->watches.end() &&
      (found->second.device != info.st_dev || found->second.inode != info.st_ino)) {
    // A number the system dropped (its inode gone) and gave again before
    // the drop was read: the drop, when read, is the old one's.
    drop(*shared_hub, found);
    ++shared_hub->removing[id];
    found = shared_hub->watches.end();
  }
  const bool made = found == shared_hub->watches.end();
  if ((made && (mine_full || all_full)) || (mine_full && !me.held.contains(id))) {
    if (made) remove_watch(*shared_hub, id);
    return kNone;
  }
  if (made) {
    found = shared_hub->watches.try_emplace(id).first;
    found->second.device = info.st_dev;
    found->second.inode = info.st_ino;
    shared_hub->by_inode[key] = id;
  }
  auto& held = me.held[id];
  if (held.count++ == 0) found->second.hold(&me);
  held.events |= events;
  return id;
}

void FolderWatch::release(Id id) {
  const std::lock_guard lock(hub_mutex);
  const auto found = member_->held.find(id);
  if (found == member_->held.end()) return;
  if (--found->second.count > 0) return;
  let_go(*shared_hub, *member_, id);
}

FolderWatch::Changes FolderWatch::take_changes() {
  const std::lock_guard lock(hub_mutex);
  drain(*shared_hub);
  return std::exchange(member_->pending, {});
}

}  // namespace zembric::platform
