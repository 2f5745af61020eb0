#pragma once
// The snapshot's own parts, below the snapshot itself (guard/command_guard.hpp)
// and shared by the files that take it (guard/command_guard.cpp), read the
// guarded paths (guard/reader.cpp) and put back what a command
// changed (guard/put_back.cpp): what is kept of each path, what a
// chat's memory keeps between commands, and the reader that answers from
// the known folders' listings.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_reach/git/programs.hpp"
#include "agent_reach/git/settings.hpp"
#include "agent_reach/guard/entries.hpp"
#include "agent_reach/guard/folders.hpp"
#include "agent_reach/guard/watch.hpp"
#include "util/file_status.hpp"

namespace zembric::agent_reach {

inline constexpr std::size_t kMaxEntries = 32768;
inline constexpr std::size_t kMaxKeptBytes = 1 << 20;
inline constexpr int kMaxFolderDepth = 4;

// A guarded path's status (not `present` when absent), what kind of entry
// it is, and what was kept of it.
struct SnapshotEntry : util::FileStatus {
  enum class Kind { absent, file, link, folder, other };
  Kind kind = Kind::absent;
  bool kept = false;  // `data` holds the whole file (or the link's target)
  std::string data;
  // The watch its status was taken under (KnownFolders), 0 when none.
  std::uint64_t watched = 0;

  bool same_status(const SnapshotEntry& now) const {
    return kind == now.kind &&
           static_cast<const util::FileStatus&>(*this) == static_cast<const util::FileStatus&>(now);
  }
  bool same_folder(const SnapshotEntry& now) const {
    return kind == Kind::folder && now.kind == Kind::folder && device == now.device &&
           inode == now.inode;
  }
};

struct SnapshotWatched {
  enum class Role {
    file,        // put back when it differs
    folder,      // every file below it is watched, and none may be added
    inert,       // below a watched folder, but never runs: known, not compared
    git_entry,   // a repository's `.git` that is no folder: set aside when it differs
    git_folder,  // a folder git uses: set aside when it is not the same folder
  };
  // No link may lie between it and `path` when put back. Its text: a path
  // kept whole costs a part for each of its names, for every file watched.
  std::string root;
  std::string path;
  Role role = Role::file;
  SnapshotEntry before;
  bool complete = true;  // a folder's walk stopped at no bound
  // The git folder it lies in, whose loss leaves it alone.
  std::size_t owner = kNoOwner;
  // A file an include names, a program git's settings or hooks start, or a
  // file or folder one loads (a module): the person's git reads or runs it
  // while a command runs.
  bool loaded = false;
  static constexpr std::size_t kNoOwner = static_cast<std::size_t>(-1);
};

// A configuration git reads with the files it includes: git reads them as
// one, so a change to any of them is judged on the whole.
struct SnapshotConfiguration {
  // The including file, and its entry (Watched::kNoOwner when it is not
  // watched: the person's own, outside the edit folders).
  std::string path;
  std::size_t entry = SnapshotWatched::kNoOwner;
  // A repository's `config`: a change in settings that start no program
  // and send nothing elsewhere stands.
  bool repository = false;
  // The entries of the files it includes that lie in the edit folders, at
  // any depth.
  std::vector<std::size_t> included;
  // git's reading of it before the command, its includes followed; none
  // when git could not read it.
  std::optional<std::vector<GitSetting>> before;
};

using Entry = SnapshotEntry;
using Watched = SnapshotWatched;
using Role = Watched::Role;
using Configuration = SnapshotConfiguration;

// A file's whole contents, never through a link; nothing when they are
// longer than `limit` or cannot be read.
std::optional<std::string> read_whole(const std::string& path, std::size_t limit);

// The kind of entry a status's mode says.
Entry::Kind kind_of(mode_t mode);

// The entry's status, and a link's target.
Entry status_of(const std::string& path);

// By their text: comparing paths part by part costs more than the walk.
bool same_paths(const std::vector<std::filesystem::path>& a,
                const std::vector<std::filesystem::path>& b);

using Item = KnownFolders::Item;

// A folder's entries, never through a link; nothing when it cannot be
// listed.
std::optional<std::vector<Item>> listing_of(const std::filesystem::path& folder);

// A guarded file's contents as the last snapshot read them.
struct KeptFile {
  Entry entry;
  timespec read_at{};
};

// Reads the guarded paths through what is known of their folders: a path
// in a folder known not to have changed costs nothing unless it is a file,
// whose status a listing does not tell and is taken each time; a file
// whose status did not change since it was last read is not read again.
class Reader {
 public:
  Reader(KnownFolders& known, std::unordered_map<std::string, KeptFile>& files)
      : known_(known), files_(files) {}

  // The status of `path`, a file's watched from now on, so that its
  // contents need not be read again while nothing is done to it.
  Entry status(const std::string& path) { return look(path, true); }
  // The status of `path` as it is now.
  Entry now(const std::string& path) { return look(path, false); }

  // With `keep`, a file's contents while `kept_budget` lasts.
  Entry entry(const std::string& path, bool keep, std::size_t& kept_budget);

  // The folder's entries; nothing when it is not there or cannot be listed.
  // `asked`: what the caller reads of them.
  std::optional<std::vector<Item>> list(
      const std::string& folder, KnownFolders::Asked asked = KnownFolders::Asked::every_entry);

  // What `visit` says of an entry: whether to go into it (a folder), or to
  // stop the walk.
  enum class Walk { skip, descend, stop };
  struct WalkBounds {
    std::size_t folders;
    // Levels below the first folders whose entries are visited.
    std::size_t depth = static_cast<std::size_t>(-1);
  };
  // Calls `visit(folder, name, type, inode)` for each entry of the folders
  // reached from `starts`, nearest first, never through a link, within
  // `bounds`; the listings are those `list` gives. False when a folder was
  // left out for the bound of folders.
  template <class Visit>
  bool walk(const std::vector<std::filesystem::path>& starts, WalkBounds bounds, Visit&& visit);

  // Whether every path was answered from the known listings: what was
  // read stands while they do (and the files' statuses).
  bool all_known() const { return all_known_; }

  // Whether nothing was added to or removed from `folder`, or any folder
  // below it, since the snapshot before.
  bool unchanged_below(const std::string& folder);

  // The guard itself changed `path`.
  void changed(const std::string& path) { known_.changed(path); }

 private:
  Entry look(const std::string& path, bool watch);

  // Whether the file `path` is as `before` says, as far as its watch
  // tells: it is the file whose status that is, and nothing was told of
  // it since.
  bool untouched(const std::string& path, const Entry& before);

  // A file's kept contents stand while its status does, when its watch
  // told nothing since or the status was settled at their reading.
  static bool reusable(const KeptFile& kept, const Entry& now, bool told_nothing);

  KnownFolders& known_;
  std::unordered_map<std::string, KeptFile>& files_;
  bool all_known_ = true;
};

template <class Visit>
bool Reader::walk(const std::vector<std::filesystem::path>& starts, WalkBounds bounds,
                  Visit&& visit) {
  std::deque<std::pair<std::filesystem::path, std::size_t>> queue;
  for (const auto& start : starts) queue.emplace_back(start, 0);
  std::size_t walked = 0;
  bool complete = true;
  while (!queue.empty()) {
    const auto [folder, level] = std::move(queue.front());
    queue.pop_front();
    ++walked;
    const auto listing = list(folder.native());
    if (!listing) continue;
    for (const auto& found : *listing) {
      const auto then = visit(folder, std::string_view(found.name), found.type, found.inode);
      if (then == Walk::stop) return complete;
      if (then != Walk::descend || found.type != DT_DIR || level + 1 >= bounds.depth) continue;
      if (walked + queue.size() >= bounds.folders) {
        complete = false;
        continue;
      }
      queue.emplace_back(folder / found.name, level + 1);
    }
  }
  return complete;
}

struct SnapshotKept {
  SnapshotKept(std::function<timespec()> now, GuardWatch::Watching watching)
      : watch(std::move(now), watching), known(watch) {}

  GuardWatch watch;
  // One cache of the folders' listings, for the walk and the point
  // look-ups alike.
  KnownFolders known;
  // By path: each guarded file's contents, given back by the snapshot that
  // read them.
  std::unordered_map<std::string, KeptFile> files;
  // The last snapshot's entries, to be written over.
  std::vector<SnapshotWatched> spare;
  // How many snapshots taken for a command wait for its end.
  std::size_t awaiting_put_back = 0;

  // The last snapshot whole, and what it was built from: while none of
  // that changed, the next one is the same, and its entries stand.
  struct Last {
    std::vector<SnapshotWatched> watched;
    std::vector<std::filesystem::path> edit_folders;
    std::vector<std::filesystem::path> named;
    std::size_t max_folders = 0;
    GuardedFindings found;
    std::vector<std::string> git_shaped;
    std::vector<SnapshotConfiguration> configurations;
    timespec taken{};
    // The listings it was answered from (KnownFolders::generation).
    std::uint64_t generation = 0;
    bool read_user_configuration = false;
    // The programs the person's configuration started, when read.
    std::optional<std::vector<GitProgram>> person_programs = std::nullopt;
  };
  std::optional<Last> last;

  // Gives the last snapshot's entries to a snapshot built afresh: the
  // files' contents by path, the rest to be written over.
  void spend_last() {
    if (!last) return;
    if (files.size() > kMaxEntries) files.clear();
    for (auto& item : last->watched) {
      if (item.before.kind != Entry::Kind::file || !item.before.kept) continue;
      files.insert_or_assign(item.path, KeptFile{std::move(item.before), last->taken});
    }
    if (last->watched.size() > spare.size()) spare = std::move(last->watched);
    last.reset();
  }
};

}  // namespace zembric::agent_reach
