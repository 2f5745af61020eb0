#pragma once
// Learns which folders had entries added, removed or renamed since it was
// last asked, without looking at each folder: what keeps a large tree's
// listings between looks needs to read again only the folders that
// changed.
//
// It tells of a folder's own entries, not of their contents, and only from
// the moment it watches the folder: a listing read after add() stands until
// the folder is named by take_changes(). Where the system cannot watch (no
// such facility, or its share of the person's watches spent), add() says so
// and the caller looks at that folder itself.

#include <cstddef>
#include <unordered_map>
#include <unordered_set>

namespace zembric::platform {

class FolderWatch {
 public:
  using Id = int;
  static constexpr Id kNone = -1;

  // `max_folders` bounds the folders it watches; the system's own limit,
  // shared with every program the person runs (editors watch trees too),
  // bounds it further to a quarter of that limit.
  explicit FolderWatch(std::size_t max_folders);
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();

  // Watches the open folder `fd` (any descriptor of it). kNone when it
  // cannot. The same folder added twice has the same id, and is watched
  // until each add() is released.
  Id add(int fd);
  void release(Id id);

  struct Changes {
    // Folders with an entry added, removed or renamed, or themselves
    // removed or moved, since the last call.
    std::unordered_set<Id> changed;
    // Changes were lost (too many at once): every folder must be looked at.
    bool all = false;
    bool touches(Id id) const { return all || changed.contains(id); }
  };
  Changes take_changes();

 private:
  int fd_ = -1;
  std::size_t max_folders_;
  std::unordered_map<Id, std::size_t> added_;
};

}  // namespace zembric::platform
