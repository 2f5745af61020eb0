#pragma once
// What the put-back guard knows of the folders below the edit folders, kept
// between a chat's commands so that the repositories in them are not found
// afresh before and after each one.
//
// Each folder is kept with its identity (device, inode) and times, and what
// its listing held that the guard cares about: a `.git`, the shape of a
// repository's internals (HEAD beside objects/ or refs/), the files and
// hooks folders that define commands, and the folders below it.
//
// Whether a kept folder's listing stands is judged by the guard's one watch
// and rule (command_guard_watch.hpp): only the folders the system told of
// are read again, and a look through a tree that did not change reads
// nothing. A folder the system does not watch is known by its times
// instead: adding, removing or renaming an entry changes them, so while
// they stand (and stood settled when read) the listing does too, at one
// status per folder taken relative to its parent's open folder. A folder
// whose parent was read again may be another folder under the same name:
// its identity is taken again.
//
// The folders kept are bounded. What lies past a bound is unknown, not
// absent, and a look that met one says it is not complete. After a command
// the guard must find whatever the command made, however many folders it
// made first: that look goes on past the bound of folders kept, without
// keeping them, to a much larger one.

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_reach/command_guard_watch.hpp"

namespace zembric::agent_reach {

// How many folders the deepest look follows: each level holds its folder
// open while the levels below it are looked through.
inline constexpr std::size_t kMaxGuardedDepth = 128;

// What a look through the edit folders found, nearest first within each
// folder.
struct GuardedFindings {
  // Every `.git`, whatever it is.
  std::vector<std::filesystem::path> repositories;
  // Every other folder git takes for a repository's internals.
  std::vector<std::filesystem::path> git_folders;
  // The files and hooks folders the table of what stays out names.
  std::vector<std::filesystem::path> command_files;
  std::vector<std::filesystem::path> hook_folders;
  // Every folder was looked through: what is not found is not there.
  bool complete = true;
};

class GuardedTree {
 public:
  struct Bounds {
    // Folders kept between looks.
    std::size_t kept;
    // Folders looked through past those, without keeping them.
    std::size_t beyond = 0;
  };

  // Reads through `watch`, which outlives it.
  explicit GuardedTree(GuardWatch& watch);
  GuardedTree(GuardedTree&&) noexcept;
  GuardedTree& operator=(GuardedTree&&) noexcept;
  ~GuardedTree();

  // Blocking. Looks through `edit_folders` (existing, resolved) as they are
  // now, from what was kept; what it finds is kept for the next look. Home's
  // hidden entries are not looked through: no command reaches them.
  GuardedFindings look(const std::vector<std::filesystem::path>& edit_folders, Bounds bounds);

  // How many folders are kept; how many the last look listed, and of how
  // many it took the status (the others were known as they were).
  std::size_t kept_folders() const { return kept_; }
  std::size_t last_listed() const { return last_listed_; }
  std::size_t last_looked_at() const { return last_looked_at_; }

  struct Folder;

 private:
  GuardWatch* watch_;
  std::vector<std::unique_ptr<Folder>> roots_;
  std::size_t kept_ = 0;
  std::size_t last_listed_ = 0;
  std::size_t last_looked_at_ = 0;
  // What the last look found, when it stands until the watch tells of a
  // change (see Look::settled).
  std::optional<GuardedFindings> last_found_;
  std::size_t last_kept_bound_ = 0;
};

}  // namespace zembric::agent_reach
