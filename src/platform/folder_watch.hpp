#pragma once
// Learns which folders had entries added, removed or renamed, and which
// files were changed, since it was last asked, without looking at each:
// what keeps a large tree's listings and files between looks needs to read
// again only those that changed.
//
// It tells of a folder's own entries (not of what lies below them), and of
// anything done to a file, by any of its names: written, truncated, its
// mode, owner, times or links changed, closed after being opened to write
// (which alone tells of a write through a mapping, once the file's last
// descriptor is closed: perhaps long after its writer ended, so what it
// says of a file's contents comes late), removed or moved. It tells only
// from the moment it watches: what is read after add() stands until
// take_changes() names it. Where the system cannot watch (no such facility,
// or its share of the person's watches spent), add() says so and the caller
// looks for itself.

#include <cstddef>
#include <memory>
#include <unordered_set>

namespace zembric::platform {

class FolderWatch {
 public:
  using Id = int;
  static constexpr Id kNone = -1;

  // `max_folders` bounds what it watches; the system's own limit, shared
  // with every program the person runs (editors watch trees too), bounds
  // what all of this process's watches take together to a quarter of it.
  explicit FolderWatch(std::size_t max_folders);
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();

  enum class What { folder, file };
  // Watches the open folder or file `fd` (any descriptor of it, a file's
  // opened without following a link). kNone when it cannot. The same one
  // added twice has the same id, and is watched until each add() is
  // released.
  Id add(int fd, What what = What::folder);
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
  // What it holds of the one watching facility every FolderWatch of the
  // process shares (a person may open only so many).
  struct Member;
  std::unique_ptr<Member> member_;
};

}  // namespace zembric::platform
