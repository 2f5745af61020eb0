#include "agent_reach/command_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "agent_reach/allowlist_rules.hpp"
#include "agent_reach/command_guard_entries.hpp"
#include "agent_reach/command_guard_folders.hpp"
#include "agent_reach/kept_out.hpp"
#include "agent_reach/repository_hooks.hpp"
#include "util/utf8.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

namespace {

// In each folder git uses for a repository: what decides the commands git
// runs (its configuration, where the common folder is) and its hooks.
constexpr std::array<std::string_view, 3> kGitFiles = {"config", "config.worktree", "commondir"};
constexpr std::array<std::string_view, 2> kGitFolders = {"hooks", "info"};

constexpr std::size_t kMaxProjectsPerFolder = 256;
constexpr std::size_t kMaxGitFolders = 2048;
constexpr std::size_t kMaxEntries = 32768;
constexpr std::size_t kMaxKeptBytes = 1 << 20;
constexpr std::size_t kMaxTotalKept = 16 << 20;
constexpr int kMaxFolderDepth = 4;
constexpr int kMaxModuleDepth = 6;

}  // namespace

struct CommandFileSnapshot::Entry {
  enum class Kind { absent, file, link, folder, other };
  Kind kind = Kind::absent;
  mode_t mode = 0;
  off_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  timespec modified{};
  timespec changed{};
  bool kept = false;  // `data` holds the whole file (or the link's target)
  std::string data;
  // The watch its status was taken under (KnownFolders), 0 when none.
  std::uint64_t watched = 0;

  bool same_status(const Entry& now) const {
    return kind == now.kind && mode == now.mode && size == now.size && device == now.device &&
           inode == now.inode && links == now.links && modified.tv_sec == now.modified.tv_sec &&
           modified.tv_nsec == now.modified.tv_nsec && changed.tv_sec == now.changed.tv_sec &&
           changed.tv_nsec == now.changed.tv_nsec;
  }
  bool same_folder(const Entry& now) const {
    return kind == Kind::folder && now.kind == Kind::folder && device == now.device &&
           inode == now.inode;
  }
};

struct CommandFileSnapshot::Watched {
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
  Entry before;
  bool complete = true;  // a folder's walk stopped at no bound
  // The git folder it lies in, whose loss leaves it alone.
  std::size_t owner = kNoOwner;
  static constexpr std::size_t kNoOwner = static_cast<std::size_t>(-1);
};

namespace {

using Entry = CommandFileSnapshot::Entry;
using Watched = CommandFileSnapshot::Watched;
using Role = Watched::Role;

std::optional<std::string> read_whole(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[8192];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
    if (data.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

Entry::Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return Entry::Kind::folder;
  if (S_ISLNK(mode)) return Entry::Kind::link;
  if (S_ISREG(mode)) return Entry::Kind::file;
  return Entry::Kind::other;
}

// The path of `name` in `folder`, as text: the paths of every file watched
// are made and kept so.
std::string joined(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Writes into `path` the path made of `parts`, each in the one before.
void join_into(std::string& path, std::initializer_list<std::string_view> parts) {
  path.clear();
  for (const auto part : parts) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += part;
  }
}

// The entry of a status, and a link's target.
Entry entry_of(const std::string& path, const struct stat& info) {
  Entry entry;
  entry.kind = kind_of(info.st_mode);
  entry.mode = info.st_mode;
  entry.size = info.st_size;
  entry.device = info.st_dev;
  entry.inode = info.st_ino;
  entry.links = info.st_nlink;
  entry.modified = info.st_mtim;
  entry.changed = info.st_ctim;
  if (entry.kind == Entry::Kind::link) {
    std::error_code error;
    entry.data = fs::read_symlink(path, error).string();
    entry.kept = true;
  }
  return entry;
}

// The entry's status, and a link's target.
Entry status_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return entry_of(path, info);
}

// Whether a file's contents may be kept within `kept_budget`.
bool fits(const Entry& entry, std::size_t kept_budget) {
  const auto size = static_cast<std::size_t>(entry.size);
  return entry.kind == Entry::Kind::file && size <= kMaxKeptBytes && size <= kept_budget;
}

// Reads a file's contents into `entry` while `kept_budget` lasts.
void keep_contents(const std::string& path, Entry& entry, std::size_t& kept_budget) {
  if (!fits(entry, kept_budget)) return;
  if (auto data = read_whole(path, kMaxKeptBytes)) {
    kept_budget -= std::min(kept_budget, data->size());
    entry.data = std::move(*data);
    entry.kept = true;
  }
}

// Whether `path` now holds what `before` held: by status first, and only
// when that changed, or was not `settled` when `before` was read, by the
// contents. A file that gained a name has changed whatever it holds: what
// is written through that name, perhaps by a program this machine runs
// with more rights than the command had, lands in the guarded file.
bool unchanged(const std::string& path, const Entry& before, const Entry& now, bool settled) {
  if (before.kind != now.kind) return false;
  switch (before.kind) {
    case Entry::Kind::absent:
    case Entry::Kind::folder:
      return true;
    case Entry::Kind::link: {
      std::error_code error;
      return fs::read_symlink(path, error).string() == before.data && !error;
    }
    case Entry::Kind::file: {
      if (now.links > before.links) return false;
      if (before.same_status(now) && (settled || !before.kept)) return true;
      if ((before.mode & 07777) != (now.mode & 07777) || !before.kept) return false;
      if (static_cast<std::size_t>(now.size) != before.data.size()) return false;
      return read_whole(path, kMaxKeptBytes) == before.data;
    }
    case Entry::Kind::other:
      return before.same_status(now);
  }
  return false;
}

using Item = KnownFolders::Item;

// A folder's entries, never through a link; nothing when it cannot be
// listed.
std::optional<std::vector<Item>> listing_of(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<Item> listing;
  const bool whole =
      for_each_entry(fd, [&](std::string_view name, unsigned char type, ino_t inode) {
        listing.push_back({std::string(name), type, inode});
      });
  ::close(fd);
  if (!whole) return std::nullopt;
  return listing;
}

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
  Entry entry(const std::string& path, bool keep, std::size_t& kept_budget) {
    const auto kept = files_.find(path);
    // Told of nothing since it was read: still its status is taken, since
    // a write through a mapping is told of only once the file is closed,
    // and the command may leave that to the system, long after it ended.
    const bool told_nothing = kept != files_.end() && untouched(path, kept->second.entry);
    auto entry = told_nothing ? now(path) : status(path);
    if (told_nothing) entry.watched = kept->second.entry.watched;
    if (!keep || !fits(entry, kept_budget)) return entry;
    if (kept != files_.end() && reusable(kept->second, entry, told_nothing)) {
      entry.data = std::move(kept->second.entry.data);
      entry.kept = true;
      kept_budget -= std::min(kept_budget, entry.data.size());
      files_.erase(kept);
      return entry;
    }
    keep_contents(path, entry, kept_budget);
    return entry;
  }

  // The folder's entries; nothing when it is not there or cannot be listed.
  std::optional<std::vector<Item>> list(const std::string& folder) {
    if (known_.find(folder).kind == KnownFolders::Found::Kind::absent) return std::nullopt;
    if (const auto* items = known_.entries(folder)) return *items;
    all_known_ = false;
    return listing_of(folder);
  }

  // Whether every path was answered from the known listings: what was
  // read stands while they do (and the files' statuses).
  bool all_known() const { return all_known_; }

  // Whether nothing was added to or removed from `folder`, or any folder
  // below it, since the snapshot before.
  bool unchanged_below(const std::string& folder) {
    if (!known_.unchanged_since_last_look(folder)) return false;
    const auto* items = known_.entries(folder);
    return items != nullptr && std::all_of(items->begin(), items->end(), [&](const Item& item) {
             return item.type != DT_DIR || unchanged_below(joined(folder, item.name));
           });
  }

  // The guard itself changed `path`.
  void changed(const std::string& path) { known_.changed(path); }

 private:
  Entry look(const std::string& path, bool watch) {
    const auto found = known_.find(path);
    if (found.kind == KnownFolders::Found::Kind::absent) return {};
    if (found.kind == KnownFolders::Found::Kind::folder) {
      Entry entry;
      entry.kind = Entry::Kind::folder;
      entry.mode = S_IFDIR;
      entry.device = found.device;
      entry.inode = found.inode;
      return entry;
    }
    if (found.kind == KnownFolders::Found::Kind::unknown) all_known_ = false;
    if (!watch || found.kind == KnownFolders::Found::Kind::unknown) return status_of(path);
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return status_of(path);
    std::uint64_t watched = 0;
    const auto info = known_.watch_file(path, fd, watched);
    ::close(fd);
    if (!info) return status_of(path);
    auto entry = entry_of(path, *info);
    entry.watched = watched;
    return entry;
  }

  // Whether the file `path` is as `before` says, as far as its watch
  // tells: it is the file whose status that is, and nothing was told of
  // it since.
  bool untouched(const std::string& path, const Entry& before) {
    return before.kind == Entry::Kind::file && known_.file_untouched(path, before.watched);
  }

  // A file's kept contents stand while its status does, when its watch
  // told nothing since or the status was settled at their reading.
  static bool reusable(const KeptFile& kept, const Entry& now, bool told_nothing) {
    const auto& before = kept.entry;
    return before.kept && before.same_status(now) &&
           (told_nothing || status_settled(kept.read_at, before.modified, before.changed));
  }

  KnownFolders& known_;
  std::unordered_map<std::string, KeptFile>& files_;
  bool all_known_ = true;
};

enum class Walk { skip, descend, stop };

// Calls `visit(folder, name, type, inode)` for each entry of the folders
// reached from `starts`, nearest first, never through a link, at most
// `max_folders` folders; `visit` says whether to go into a folder or stop.
// False when a folder was left out for the bound.
template <class Visit>
bool walk_folders(const std::vector<fs::path>& starts, std::size_t max_folders, Visit&& visit) {
  std::deque<fs::path> queue(starts.begin(), starts.end());
  std::size_t walked = 0;
  bool complete = true;
  while (!queue.empty()) {
    const auto folder = std::move(queue.front());
    queue.pop_front();
    ++walked;
    const auto listing = listing_of(folder);
    if (!listing) continue;
    bool stop = false;
    for (const auto& found : *listing) {
      const auto next = visit(folder, std::string_view(found.name), found.type, found.inode);
      if (next == Walk::stop) {
        stop = true;
        break;
      }
      if (next != Walk::descend || found.type != DT_DIR) continue;
      if (walked + queue.size() >= max_folders) {
        complete = false;
        continue;
      }
      queue.push_back(folder / found.name);
    }
    if (stop) return complete;
  }
  return complete;
}

// Each edit folder (links resolved), once.
std::vector<fs::path> existing_folders(const std::vector<fs::path>& edit_folders) {
  std::set<fs::path> folders;
  for (const auto& given : edit_folders) {
    const auto folder = resolve_existing_part(given);
    std::error_code error;
    if (fs::is_directory(folder, error)) folders.insert(folder);
  }
  return {folders.begin(), folders.end()};
}

// Each edit folder, and the folders directly in it that are not hidden.
std::set<fs::path> project_folders(const std::vector<fs::path>& folders, Reader& reader) {
  std::set<fs::path> roots(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    std::size_t count = 0;
    const auto items = reader.list(folder);
    if (!items) continue;
    for (const auto& item : *items) {
      if (count >= kMaxProjectsPerFolder) break;
      if (item.type != DT_DIR || item.name.starts_with('.')) continue;
      roots.insert(folder / item.name);
      ++count;
    }
  }
  return roots;
}

// The folder a "gitdir: <path>" line names, relative to `base`.
std::optional<fs::path> named_folder(const fs::path& base, const std::string& text,
                                     std::string_view key) {
  auto line = std::string_view(text).substr(0, text.find('\n'));
  if (!key.empty()) {
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
  }
  line = util::trim_white_space(line);
  if (line.empty()) return std::nullopt;
  const fs::path named(line);
  auto folder = (named.is_absolute() ? named : base / named).lexically_normal();
  // "a/b/.." is "a/": the same folder as "a", and must be known as such.
  if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  return folder;
}

// Whether every folder between `root` and `path` is a real folder, so that
// a write to `path` lands there and not where a link planted since leads.
bool reached_without_links(const fs::path& root, const fs::path& path) {
  fs::path walked = root;
  const auto below = path.parent_path().lexically_relative(root);
  for (const auto& part : below) {
    if (part == "." || part.empty()) continue;
    walked /= part;
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

bool write_back(const fs::path& path, const Entry& before) {
  std::error_code error;
  fs::remove_all(path, error);
  if (before.kind == Entry::Kind::absent) return !error;
  fs::create_directories(path.parent_path(), error);
  if (before.kind == Entry::Kind::folder) return fs::create_directory(path, error) || !error;
  if (before.kind == Entry::Kind::link) {
    fs::create_symlink(before.data, path, error);
    return !error;
  }
  if (before.kind != Entry::Kind::file || !before.kept) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  bool ok = true;
  while (written < before.data.size()) {
    const auto put = ::write(fd, before.data.data() + written, before.data.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(put);
  }
  if (::fchmod(fd, before.mode & 07777) != 0) ok = false;
  ::close(fd);
  return ok;
}

// A free name beside `path` for what the command left there.
std::optional<fs::path> aside_name(const fs::path& path) {
  for (int n = 1; n <= 100; ++n) {
    auto name = path;
    name += n == 1 ? std::string(".set-aside") : fmt::format(".set-aside-{}", n);
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0 && errno == ENOENT) return name;
  }
  return std::nullopt;
}

// Whether git would start no program from a `.git` folder the command
// made: its configuration holds only settings that start none, its hooks
// folder only git's samples, and nothing sends git to configuration
// elsewhere (a common folder, a worktree's own settings, submodules' or
// worktrees' folders). What `git init` and `git clone` write.
bool made_repository_runs_nothing(const fs::path& dot_git) {
  if (status_of(dot_git).kind != Entry::Kind::folder) return false;
  for (const auto* name : {"commondir", "config.worktree", "modules", "worktrees"}) {
    if (status_of(dot_git / name).kind != Entry::Kind::absent) return false;
  }
  const auto only_files = [](const fs::path& folder, auto&& named) {
    const auto kind = status_of(folder).kind;
    if (kind == Entry::Kind::absent) return true;
    if (kind != Entry::Kind::folder) return false;
    std::error_code error;
    for (fs::directory_iterator entries(folder, error);
         !error && entries != fs::directory_iterator(); entries.increment(error)) {
      if (status_of(entries->path()).kind != Entry::Kind::file ||
          !named(entries->path().filename().string())) {
        return false;
      }
    }
    return !error;
  };
  if (!only_files(dot_git / "hooks",
                  [](const std::string& name) { return name.ends_with(".sample"); })) {
    return false;
  }
  if (!only_files(dot_git / "info", [](const std::string& name) { return name == "exclude"; })) {
    return false;
  }
  const auto config = status_of(dot_git / "config").kind;
  if (config == Entry::Kind::absent) return true;
  if (config != Entry::Kind::file) return false;
  const auto settings = read_git_settings(dot_git / "config");
  return settings &&
         changes_start_no_program(changed_settings({}, *settings), SettingsFile::repository);
}

// What the command changed in a repository's configuration, in git's
// reading, and where that would send git; nothing when git cannot tell.
std::optional<CommandFileSnapshot::SettingsPutBack> settings_changed(const fs::path& config,
                                                                     const Entry& before,
                                                                     const Entry& now) {
  if (now.kind != Entry::Kind::file) return std::nullopt;
  std::vector<GitSetting> was;
  if (before.kind == Entry::Kind::file && before.kept) {
    auto read = read_git_settings_text(before.data);
    if (!read) return std::nullopt;
    was = std::move(*read);
  } else if (before.kind != Entry::Kind::absent) {
    return std::nullopt;
  }
  const auto is = read_git_settings(config);
  if (!is) return std::nullopt;
  return CommandFileSnapshot::SettingsPutBack{config, changed_settings(was, *is),
                                              redirected_remotes(was, *is)};
}

// Where the folder `before` now lies: beside `near` (a rename), else
// anywhere in the edit folders within the bound.
std::optional<fs::path> find_folder(const Entry& before, const fs::path& near,
                                    const std::vector<fs::path>& edit_folders) {
  std::optional<fs::path> found;
  const auto visit = [&](const fs::path& folder, std::string_view name, unsigned char type,
                         ino_t inode) {
    if (type == DT_DIR && inode == before.inode) {
      const auto path = folder / name;
      if (before.same_folder(status_of(path))) {
        found = path;
        return Walk::stop;
      }
    }
    return Walk::descend;
  };
  // The folder beside it first: a rename is what a swap of `.git` takes.
  walk_folders({near.parent_path()}, kMaxGuardedFolders,
               [&](const fs::path& folder, std::string_view name, unsigned char type, ino_t inode) {
                 return visit(folder, name, type, inode) == Walk::stop ? Walk::stop : Walk::skip;
               });
  if (!found) walk_folders(edit_folders, kMaxGuardedFolders, visit);
  return found;
}

class SnapshotBuilder {
 public:
  SnapshotBuilder(std::vector<Watched>& watched, Reader& reader)
      : watched_(watched), reader_(reader) {}

  // The path made of `parts`, each in the one before.
  std::size_t watch(const fs::path& root, std::initializer_list<std::string_view> parts, Role role,
                    bool keep, std::size_t owner) {
    if (used_ >= kMaxEntries) {
      complete_ = false;
      return Watched::kNoOwner;
    }
    auto& item = next(root, parts, role, owner);
    item.before = reader_.entry(item.path, keep, budget_);
    return used_ - 1;
  }

  // Drops the entries of an earlier snapshot not written over.
  void finish() { watched_.resize(used_); }

  // A repository's `.git`, present or not, and the folders git uses for it.
  void repository(const fs::path& dot_git) {
    if (!entries_.insert(dot_git.native()).second) return;
    const auto root = dot_git.parent_path();
    const auto before = reader_.status(dot_git);
    if (before.kind == Entry::Kind::folder) {
      git_folder(dot_git, Watched::kNoOwner, root);
      return;
    }
    const auto index = watch(root, {dot_git.native()}, Role::git_entry, true, Watched::kNoOwner);
    if (index == Watched::kNoOwner) return;
    const auto& entry = watched_[index].before;
    std::optional<fs::path> target;
    if (entry.kind == Entry::Kind::file && entry.kept) {
      target = named_folder(root, entry.data, "gitdir:");
    } else if (entry.kind == Entry::Kind::link) {
      target = named_folder(root, entry.data, "");
    }
    if (target) git_folder(*target, Watched::kNoOwner, root);
  }

  // A folder git reads a repository's configuration and hooks from; `root`
  // is its working folder when known.
  void git_folder(const fs::path& folder, std::size_t owner, std::optional<fs::path> root) {
    if (git_folders_.contains(folder.native())) return;
    if (git_folders_.size() >= kMaxGitFolders) {
      complete_ = false;
      return;
    }
    git_folders_.insert(folder.native());
    if (reader_.status(folder).kind != Entry::Kind::folder) return;
    const auto self =
        watch(folder.parent_path(), {folder.native()}, Role::git_folder, false, owner);
    if (self == Watched::kNoOwner) return;
    std::vector<fs::path> folders;
    for (const auto name : kGitFolders) folders.push_back(folder / name);
    // Whether the configuration git reads for the repository may send it
    // to other hooks: a file not kept may.
    bool may_name_hooks = user_may_name_hooks();
    for (const auto name : kGitFiles) {
      const auto index = watch(folder, {folder.native(), name}, Role::file, true, self);
      if (index == Watched::kNoOwner) {
        may_name_hooks = true;
        continue;
      }
      const auto& before = watched_[index].before;
      if (before.kind == Entry::Kind::absent) continue;
      if (!before.kept) {
        may_name_hooks = true;
        continue;
      }
      may_name_hooks = may_name_hooks || configuration_text_may_name_hooks(before.data);
      if (name == "commondir") {
        auto common = named_folder(folder, before.data, "");
        if (common) common_.push_back(*common);
        may_name_hooks = may_name_hooks || !common || file_may_name_hooks(*common / "config");
      }
    }
    if (root && !may_name_hooks) may_name_hooks = file_may_name_hooks(*root / ".git");
    // Where the repository's configuration points git for hooks, as git
    // itself reads it, when a command can write there.
    if (root && may_name_hooks) {
      asked_git_ = true;
      if (auto hooks = git_hooks_folder(*root);
          hooks && hooks != folder / "hooks" && folder_holds(*root, *hooks) && *hooks != *root) {
        folders.push_back(*hooks);
      }
    }
    for (const auto& path : folders) watch_folder(path.parent_path(), path, self);
    // Submodules' folders, by name (which may hold "/"), and worktrees'.
    walk_below(folder / "modules", kMaxModuleDepth, [&](const fs::path& found) {
      const bool is_git_folder = reader_.status(found / "HEAD").kind == Entry::Kind::file ||
                                 reader_.status(found / "config").kind == Entry::Kind::file;
      if (is_git_folder) git_folder(found, self, std::nullopt);
      return !is_git_folder;
    });
    walk_below(folder / "worktrees", 1, [&](const fs::path& found) {
      git_folder(found, self, std::nullopt);
      return false;
    });
  }

  // The common folders worktrees' folders name, once all else is watched.
  void common_folders() {
    while (!common_.empty()) {
      const auto folder = common_.back();
      common_.pop_back();
      git_folder(folder, Watched::kNoOwner, std::nullopt);
    }
  }

  // The files and hooks folders the table names, present or not, in a
  // project's folder: one added there is taken away.
  void command_files(const fs::path& root) {
    for (const auto& listed : kCommandFileNames) {
      if (listed.name.find('*') != std::string_view::npos) continue;
      if (listed.folder.empty()) {
        file(root, {root.native(), listed.name});
      } else {
        file(root, {root.native(), listed.folder, listed.name});
      }
    }
    for (const auto name : kHookFolders) folder(root, root / name);
  }

  // Whether every file found was watched: none left out for a bound.
  bool complete() const { return complete_; }
  // Whether what was found depends only on the listings read and the
  // files watched: git was not asked, nor a configuration file not
  // watched read, and the user's configuration names no hooks folder.
  bool read_user_configuration() const { return user_may_name_hooks_.has_value(); }
  bool depends_on_watched_only() const {
    return !asked_git_ && !(user_may_name_hooks_ && *user_may_name_hooks_);
  }

  void file(const fs::path& root, std::initializer_list<std::string_view> parts) {
    join_into(path_, parts);
    if (files_.contains(std::string_view(path_))) return;
    const auto index = watch(root, parts, Role::file, true, kNoOwner);
    if (index != kNoOwner) files_.insert(index);
  }
  void folder(const fs::path& root, const fs::path& path) {
    if (entries_.insert(path.native()).second) watch_folder(root, path, kNoOwner);
  }

 private:
  static constexpr std::size_t kNoOwner = Watched::kNoOwner;

  // The folder and every file below it; a sample hook never runs, so its
  // contents are not kept.
  void watch_folder(const fs::path& root, const fs::path& folder, std::size_t owner) {
    const auto index = watch(root, {folder.native()}, Role::folder, false, owner);
    if (index == kNoOwner || watched_[index].before.kind != Entry::Kind::folder) return;
    if (!watch_below(root, folder, owner, 0)) watched_[index].complete = false;
  }

  // Each entry below `folder`, to kMaxFolderDepth levels below the first;
  // false when some could not be.
  bool watch_below(const fs::path& root, const fs::path& folder, std::size_t owner, int depth) {
    const auto items = reader_.list(folder);
    if (!items) return false;
    for (const auto& item : *items) {
      if (used_ >= kMaxEntries) {
        complete_ = false;
        return false;
      }
      if (item.name.size() > 7 && item.name.ends_with(".sample")) {
        // Never compared: its status is not needed.
        auto& inert = next(root, {folder.native(), item.name}, Role::inert, owner);
        inert.before = Entry{};
        inert.before.kind = item.type == DT_DIR ? Entry::Kind::folder : Entry::Kind::file;
      } else {
        watch(root, {folder.native(), item.name}, Role::file, true, owner);
      }
      if (item.type == DT_DIR && depth < kMaxFolderDepth &&
          !watch_below(root, folder / item.name, owner, depth + 1)) {
        return false;
      }
    }
    return true;
  }

  // Calls `found` with each folder below `top`, nearest first, to `depth`
  // levels; it says whether to go on below that folder.
  template <class Found>
  void walk_below(const fs::path& top, int depth, Found&& found) {
    std::vector<std::pair<fs::path, int>> queue{{top, 0}};
    for (std::size_t next = 0; next < queue.size() && queue.size() < kMaxGitFolders; ++next) {
      const auto [folder, level] = queue[next];
      const auto items = reader_.list(folder);
      if (!items) continue;
      for (const auto& item : *items) {
        if (item.type != DT_DIR) continue;
        const auto path = folder / item.name;
        if (found(path) && level + 1 < depth) queue.emplace_back(path, level + 1);
      }
    }
  }

  // Whether the user's and the system's configuration may send git to
  // other hooks: read once for the snapshot.
  bool user_may_name_hooks() {
    if (!user_may_name_hooks_) user_may_name_hooks_ = user_configuration_may_name_hooks();
    return *user_may_name_hooks_;
  }

  // Whether a file git reads for a repository may send it to other hooks.
  // It is one of the files watched, or not known to the snapshot.
  bool file_may_name_hooks(const fs::path& path) {
    const auto entry = reader_.status(path);
    if (entry.kind == Entry::Kind::absent || entry.kind == Entry::Kind::folder) return false;
    const auto text = read_whole(path, kMaxKeptBytes);
    return !text || configuration_text_may_name_hooks(*text);
  }

  // The next entry, written over one an earlier snapshot left, so that the
  // paths' text is written where it was, not made again.
  Watched& next(const fs::path& root, std::initializer_list<std::string_view> parts, Role role,
                std::size_t owner) {
    if (used_ == watched_.size()) watched_.emplace_back();
    auto& item = watched_[used_++];
    item.root.assign(root.native());
    join_into(item.path, parts);
    item.role = role;
    item.complete = true;
    item.owner = owner;
    return item;
  }

  // The files watched, by the index of their entry and found by path.
  struct ByPath {
    using is_transparent = void;
    const std::vector<Watched>* watched;
    std::string_view path(std::size_t index) const { return (*watched)[index].path; }
    std::string_view path(std::string_view path) const { return path; }
    std::size_t operator()(auto key) const { return std::hash<std::string_view>{}(path(key)); }
    bool operator()(auto a, auto b) const { return path(a) == path(b); }
  };

  std::vector<Watched>& watched_;
  std::size_t used_ = 0;
  Reader& reader_;
  std::optional<bool> user_may_name_hooks_;
  std::size_t budget_ = kMaxTotalKept;
  // By their text: comparing paths part by part costs more than the walk.
  std::unordered_set<std::string> entries_;
  std::unordered_set<std::size_t, ByPath, ByPath> files_{0, ByPath{&watched_}, ByPath{&watched_}};
  std::string path_;
  std::unordered_set<std::string> git_folders_;
  std::vector<fs::path> common_;
  bool complete_ = true;
  bool asked_git_ = false;
};

std::string listed(const std::vector<fs::path>& paths) {
  std::string text;
  for (const auto& path : paths) text += (text.empty() ? "" : ", ") + path.string();
  return text;
}

}  // namespace

std::string command_file_guard_note() {
  return fmt::format(
      "After each command, what it changed in the files that choose what runs here next is put "
      "back: the project's MCP and agent settings, and git's configuration and hooks of each "
      "repository in the folders granted to edit. While those hold more than {} folders, no "
      "command runs.",
      kMaxGuardedFolders);
}

std::string unwatched_notice(const std::vector<fs::path>& edit_folders) {
  return fmt::format(
      "The agent's command did not run: {} holds more folders or repositories than the guard "
      "that puts back git's and the project's settings can watch (or folders it cannot read); "
      "grant a narrower folder, or remove the folders a command generated there.",
      listed(edit_folders));
}

struct CommandGuardMemory::Kept {
  Kept(std::function<timespec()> now, GuardWatch::Watching watching)
      : watch(std::move(now), watching), known(watch) {}

  GuardWatch watch;
  // One cache of the folders' listings, for the walk and the point
  // look-ups alike.
  KnownFolders known;
  // By path: each guarded file's contents, given back by the snapshot that
  // read them.
  std::unordered_map<std::string, KeptFile> files;
  // The last snapshot's entries, to be written over.
  std::vector<CommandFileSnapshot::Watched> spare;

  // The last snapshot whole, and what it was built from: while none of
  // that changed, the next one is the same, and its entries stand.
  struct Last {
    std::vector<CommandFileSnapshot::Watched> watched;
    std::vector<fs::path> edit_folders;
    std::vector<fs::path> named;
    std::size_t max_folders = 0;
    GuardedFindings found;
    std::vector<std::string> git_shaped;
    timespec taken{};
    // The listings it was answered from (KnownFolders::generation).
    std::uint64_t generation = 0;
    bool read_user_configuration = false;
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

CommandGuardMemory::CommandGuardMemory() : CommandGuardMemory(nullptr) {}
CommandGuardMemory::CommandGuardMemory(std::function<timespec()> now, GuardWatch::Watching watching)
    : kept_(std::make_unique<Kept>(std::move(now), watching)) {}
CommandGuardMemory::~CommandGuardMemory() {
  // What one chat kept, across the blocking threads that read it, goes back
  // to the system when the chat ends.
  kept_.reset();
  ::malloc_trim(0);
}

GuardedFindings CommandGuardMemory::look(const std::vector<fs::path>& edit_folders,
                                         KnownFolders::Bounds bounds) {
  return with_kept([&](Kept& kept) { return kept.known.look(edit_folders, bounds); });
}

std::size_t CommandGuardMemory::last_listed() const {
  const std::lock_guard lock(mutex_);
  return kept_->known.last_listed();
}

CommandFileSnapshot::CommandFileSnapshot() = default;
CommandFileSnapshot::CommandFileSnapshot(CommandFileSnapshot&&) noexcept = default;
CommandFileSnapshot& CommandFileSnapshot::operator=(CommandFileSnapshot&&) noexcept = default;

CommandFileSnapshot::~CommandFileSnapshot() {
  if (!memory_ || watched_.empty()) return;
  // The entries go back to the memory, for the next command: kept whole
  // when the next snapshot may be the same, else the files' contents by
  // path. They are written over by the next snapshot: what they hold is
  // not freed on one blocking thread and made again on another, each of
  // which would keep as much for itself.
  try {
    memory_->with_kept([&](CommandGuardMemory::Kept& kept) {
      kept.spend_last();
      if (!reusable_) {
        kept.last = CommandGuardMemory::Kept::Last{std::move(watched_), {}, {}, 0, {}, {}, taken_};
        kept.spend_last();
        return;
      }
      kept.last = CommandGuardMemory::Kept::Last{
          std::move(watched_),     edit_folders_, named_, max_folders_,
          std::move(found_),       git_shaped_,   taken_, generation_,
          read_user_configuration_};
    });
  } catch (const std::exception&) {
    // Only the next command's reading is lost.
  }
}

CommandFileSnapshot CommandFileSnapshot::take(const std::vector<fs::path>& edit_folders,
                                              const std::vector<fs::path>& named,
                                              std::size_t max_folders,
                                              std::shared_ptr<CommandGuardMemory> memory) {
  CommandFileSnapshot snapshot;
  snapshot.memory_ = memory ? std::move(memory) : std::make_shared<CommandGuardMemory>();
  snapshot.max_folders_ = max_folders;
  snapshot.edit_folders_ = existing_folders(edit_folders);
  ::clock_gettime(CLOCK_REALTIME, &snapshot.taken_);
  snapshot.memory_->with_kept(
      [&](CommandGuardMemory::Kept& kept) { snapshot.build(kept, edit_folders, named); });
  return snapshot;
}

namespace {

// By their text: comparing paths part by part costs more than the walk.
bool same_paths(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
}

bool same_findings(const GuardedFindings& a, const GuardedFindings& b) {
  return a.complete == b.complete && same_paths(a.repositories, b.repositories) &&
         same_paths(a.git_folders, b.git_folders) && same_paths(a.command_files, b.command_files) &&
         same_paths(a.hook_folders, b.hook_folders);
}

// Whether the entry taken at `taken` still says what its path holds, as a
// snapshot taken now would say it: its folders' listings standing, by its
// status, and a file's kept contents by its watch or a settled status.
bool still_stands(KnownFolders& known, const Watched& item, const timespec& taken) {
  const auto& before = item.before;
  if (item.role == Role::inert || before.kind == Entry::Kind::absent ||
      before.kind == Entry::Kind::folder) {
    return true;
  }
  struct stat info {};
  if (::lstat(item.path.c_str(), &info) != 0) return false;
  const bool same = kind_of(info.st_mode) == before.kind && info.st_mode == before.mode &&
                    info.st_size == before.size && info.st_dev == before.device &&
                    info.st_ino == before.inode && info.st_nlink == before.links &&
                    info.st_mtim.tv_sec == before.modified.tv_sec &&
                    info.st_mtim.tv_nsec == before.modified.tv_nsec &&
                    info.st_ctim.tv_sec == before.changed.tv_sec &&
                    info.st_ctim.tv_nsec == before.changed.tv_nsec;
  if (!same) return false;
  if (before.kind != Entry::Kind::file || !before.kept) return true;
  return status_settled(taken, before.modified, before.changed) ||
         known.file_untouched(item.path, before.watched);
}

}  // namespace

bool CommandFileSnapshot::reuse(CommandGuardMemory::Kept& kept, GuardedFindings& found,
                                const std::vector<fs::path>& named) {
  if (!kept.last) return false;
  auto& last = *kept.last;
  if (last.edit_folders != edit_folders_ || last.named != named ||
      last.max_folders != max_folders_ || !same_findings(last.found, found) ||
      !kept.known.unchanged_since(last.generation)) {
    return false;
  }
  if (last.read_user_configuration && user_configuration_may_name_hooks()) return false;
  // Whatever the watch told, each file's status is taken and compared.
  for (const auto& item : last.watched) {
    if (!still_stands(kept.known, item, last.taken)) return false;
  }
  watched_ = std::move(last.watched);
  git_shaped_ = std::move(last.git_shaped);
  taken_ = last.taken;
  complete_ = true;
  named_ = named;
  found_ = std::move(found);
  generation_ = kept.known.generation();
  read_user_configuration_ = last.read_user_configuration;
  all_known_ = true;
  reusable_ = true;
  kept.last.reset();
  return true;
}

void CommandFileSnapshot::build(CommandGuardMemory::Kept& kept,
                                const std::vector<fs::path>& edit_folders,
                                const std::vector<fs::path>& named) {
  auto& snapshot = *this;
  kept.known.begin(edit_folders_);
  // A repository found anywhere; a `.git` made where a project had none is
  // set aside too.
  auto found = kept.known.look(edit_folders_, {max_folders_});
  // Nothing it was built from changed since the last snapshot: it stands.
  if (reuse(kept, found, named)) return;
  kept.spend_last();
  Reader reader(kept.known, kept.files);
  watched_ = std::move(kept.spare);
  kept.spare.clear();
  SnapshotBuilder builder(watched_, reader);
  auto roots = project_folders(edit_folders_, reader);
  for (const auto& dot_git : found.repositories) {
    builder.repository(dot_git);
    roots.insert(dot_git.parent_path());
  }
  for (const auto& root : roots) builder.repository(root / ".git");
  // A folder shaped like a repository's internals is one to git, walking up
  // from the folders below it, whatever its name.
  for (const auto& folder : found.git_folders) {
    builder.git_folder(folder, Watched::kNoOwner, std::nullopt);
    snapshot.git_shaped_.push_back(folder.native());
  }
  builder.common_folders();
  for (const auto& root : roots) builder.command_files(root);
  // Those found deeper, each under the edit folder it lies in.
  const auto edit_folder_of = [&](const fs::path& path) {
    for (const auto& folder : snapshot.edit_folders_) {
      if (folder_holds(folder, path)) return folder;
    }
    return path.parent_path();
  };
  for (const auto& file : found.command_files) builder.file(edit_folder_of(file), {file.native()});
  for (const auto& folder : found.hook_folders) builder.folder(edit_folder_of(folder), folder);
  // The files the projects' trusted commands name, where a command can
  // write them.
  for (const auto& file : named) {
    for (const auto& given : edit_folders) {
      const auto root = resolve_existing_part(given);
      if (!folder_holds(root, file)) continue;
      builder.file(root, {file.native()});
      break;
    }
  }
  builder.finish();
  snapshot.complete_ = found.complete && builder.complete();
  named_ = named;
  found_ = std::move(found);
  generation_ = kept.known.generation();
  read_user_configuration_ = builder.read_user_configuration();
  all_known_ = reader.all_known();
  reusable_ = complete_ && all_known_ && builder.depends_on_watched_only();
}

CommandFileSnapshot::Restored CommandFileSnapshot::restore() const {
  return memory_->with_kept([&](CommandGuardMemory::Kept& kept) { return restore(kept); });
}

CommandFileSnapshot::Restored CommandFileSnapshot::restore(CommandGuardMemory::Kept& kept) const {
  Restored restored;
  kept.known.begin(edit_folders_);
  // While every listing the snapshot was answered from stands (none told
  // of, none read again, the guard itself changed nothing yet), what was
  // absent is still absent and each folder still the one it was: only
  // the files' statuses are left to compare.
  const bool listings_stood = all_known_ && kept.known.unchanged_since(generation_);
  const auto listed_as_before = [&](const Watched& item) {
    return listings_stood && kept.known.generation() == generation_ &&
           (item.before.kind == Entry::Kind::absent || item.before.kind == Entry::Kind::folder);
  };
  Reader reader(kept.known, kept.files);
  std::vector<bool> lost(watched_.size(), false);
  const auto owner_lost = [&](const Watched& item) {
    return item.owner != Watched::kNoOwner && lost[item.owner];
  };
  // Each file's status is taken and compared, whatever its watch told:
  // a write through a mapping is told of only once the file is closed, and
  // the command may leave that to the system, after this put-back. A status
  // read within the clock's blur of a change is no proof of the contents.
  const auto settled = [&](const Watched& item) {
    return status_settled(taken_, item.before.modified, item.before.changed);
  };
  const auto put_back = [&](const Watched& item, const Entry& before) {
    const bool done = reached_without_links(item.root, item.path) && write_back(item.path, before);
    (done ? restored.put_back : restored.not_put_back).push_back(item.path);
    reader.changed(item.path);
    return done;
  };

  // The folders git uses first: one swapped puts every file in it in doubt.
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    const auto& item = watched_[i];
    if (item.role != Role::git_entry && item.role != Role::git_folder) continue;
    if (owner_lost(item)) {
      lost[i] = true;
      continue;
    }
    if (listed_as_before(item)) continue;
    const auto now = reader.now(item.path);
    const bool same = item.role == Role::git_folder
                          ? item.before.same_folder(now)
                          : unchanged(item.path, item.before, now, settled(item));
    if (same) continue;
    // A repository made where there was none: the work asked for, when git
    // would run nothing it holds.
    const bool made = item.before.kind == Entry::Kind::absent;
    if (made && item.role == Role::git_entry && made_repository_runs_nothing(item.path)) continue;
    lost[i] = true;
    if (now.kind != Entry::Kind::absent) {
      const auto aside = aside_name(item.path);
      if (!aside || ::rename(item.path.c_str(), aside->c_str()) != 0) {
        restored.not_put_back.push_back(item.path);
        continue;
      }
      reader.changed(item.path);
      restored.set_aside.push_back({item.path, *aside, made});
    }
    if (item.before.kind == Entry::Kind::absent) {
      lost[i] = false;
      continue;
    }
    if (item.before.kind == Entry::Kind::folder) {
      const auto found = find_folder(item.before, item.path, edit_folders_);
      const bool back = found && reached_without_links(item.root, item.path) &&
                        ::rename(found->c_str(), item.path.c_str()) == 0;
      if (found) reader.changed(*found);
      reader.changed(item.path);
      (back ? restored.put_back : restored.not_put_back).push_back(item.path);
      lost[i] = !back;
      continue;
    }
    lost[i] = !put_back(item, item.before);
  }

  // Every path watched, for what was added to the folders watched whole:
  // gathered only when one of them changed.
  std::unordered_set<std::string> known;
  std::vector<std::string> added;
  const auto find_added = [&](const auto& self, const std::string& folder, int depth) -> void {
    const auto items = reader.list(folder);
    if (!items) return;
    for (const auto& found : *items) {
      auto path = joined(folder, found.name);
      if (!known.contains(path)) {
        added.push_back(std::move(path));
      } else if (found.type == DT_DIR && depth < kMaxFolderDepth) {
        self(self, path, depth + 1);
      }
    }
  };
  // Folders next: one replaced or added goes back before its files do.
  for (const auto& item : watched_) {
    if (item.role != Role::folder || owner_lost(item) || listed_as_before(item)) continue;
    const auto now = reader.now(item.path);
    if (!unchanged(item.path, item.before, now, settled(item))) put_back(item, item.before);
    if (item.before.kind != Entry::Kind::folder || !item.complete) continue;
    if (reader.unchanged_below(item.path)) continue;
    if (known.empty()) {
      for (const auto& watched : watched_) known.insert(watched.path);
    }
    added.clear();
    find_added(find_added, item.path, 0);
    for (const auto& path : added) {
      put_back({item.root, path, Role::file, {}, true, Watched::kNoOwner}, Entry{});
    }
  }
  for (const auto& item : watched_) {
    if (item.role != Role::file || owner_lost(item) || listed_as_before(item)) continue;
    const auto now = reader.now(item.path);
    if (unchanged(item.path, item.before, now, settled(item))) continue;
    // A repository's configuration changed only in settings that start no
    // program and send nothing elsewhere (a remote added, an upstream set)
    // stands; one given another name does not, whatever it holds.
    const bool gained_name = now.links > item.before.links;
    const bool repository_config = !gained_name && item.owner != Watched::kNoOwner &&
                                   watched_[item.owner].role == Role::git_folder &&
                                   fs::path(item.path).filename() == "config";
    if (repository_config) {
      const auto changed = settings_changed(item.path, item.before, now);
      if (changed && changed->redirected.empty() &&
          changes_start_no_program(changed->changes, SettingsFile::repository)) {
        continue;
      }
      if (changed && !changed->changes.empty()) restored.settings.push_back(*changed);
    }
    put_back(item, item.before);
  }
  set_aside_made_git_folders(restored, kept);
  return restored;
}

void CommandFileSnapshot::set_aside_made_git_folders(Restored& restored,
                                                     CommandGuardMemory::Kept& kept) const {
  // Any folder the command gave a repository's shape would have git, walking
  // up from below it, run what its configuration names. Its HEAD and
  // configuration are set aside, so git no longer takes it for one, and the
  // rest of it, perhaps the person's own files, stays where it is. Those
  // shaped so before (their files guarded as `.git`'s are), and those just
  // set aside whole, are left so.
  std::unordered_set<std::string> known(git_shaped_.begin(), git_shaped_.end());
  for (const auto& aside : restored.set_aside) known.insert(aside.to.native());
  // However many folders the command made first, what it made behind them
  // is looked for; past the larger bound the person is told.
  const auto found =
      kept.known.look(edit_folders_, {max_folders_, max_folders_ * kLookedThroughAfterFactor});
  if (!found.complete) restored.not_looked_through = edit_folders_;
  // The same repositories and git folders as before the command: each is
  // guarded already.
  if (complete_ && same_paths(found.repositories, found_.repositories) &&
      same_paths(found.git_folders, found_.git_folders)) {
    return;
  }
  const auto set_aside = [&](const fs::path& path) {
    const auto aside = aside_name(path);
    if (aside && ::rename(path.c_str(), aside->c_str()) == 0) {
      kept.known.changed(path.native());
      restored.set_aside.push_back({path, *aside, true});
    } else {
      restored.not_put_back.push_back(path);
    }
  };
  for (const auto& folder : found.git_folders) {
    if (known.contains(folder.native())) continue;
    for (const auto* name : {"HEAD", "config"}) {
      const auto path = folder / name;
      if (status_of(path).kind != Entry::Kind::absent) set_aside(path);
    }
  }
  // A `.git` made in a folder the command made too (`git clone`, or `git
  // init` in a new folder) is one no snapshot knew: it stands as one made
  // where a project had none does, or is set aside whole.
  std::unordered_set<std::string> watched;
  for (const auto& item : watched_) {
    if (item.role == Role::git_entry || item.role == Role::git_folder) {
      watched.insert(item.path);
    }
  }
  // `git worktree add` names a folder in a guarded repository's folder that
  // reads that repository's configuration and holds none of its own.
  const auto worktree_of_guarded = [&](const fs::path& dot_git) {
    if (status_of(dot_git).kind != Entry::Kind::file) return false;
    const auto text = read_whole(dot_git, 4096);
    const auto folder = text ? named_folder(dot_git.parent_path(), *text, "gitdir:") : std::nullopt;
    if (!folder || status_of(*folder).kind != Entry::Kind::folder) return false;
    for (const auto* name : {"config", "config.worktree", "hooks", "modules", "worktrees"}) {
      if (status_of(*folder / name).kind != Entry::Kind::absent) return false;
    }
    const auto common_text = read_whole(*folder / "commondir", 4096);
    const auto common = common_text ? named_folder(*folder, *common_text, "") : std::nullopt;
    return common && watched.contains(common->native());
  };
  for (const auto& dot_git : found.repositories) {
    if (watched.contains(dot_git.native()) || made_repository_runs_nothing(dot_git) ||
        worktree_of_guarded(dot_git)) {
      continue;
    }
    set_aside(dot_git);
  }
}

namespace {

using Restored = CommandFileSnapshot::Restored;

// The files put back other than configurations whose changes are told key
// by key.
std::vector<fs::path> plain_put_back(const Restored& restored) {
  std::vector<fs::path> paths;
  for (const auto& path : restored.put_back) {
    const bool told = std::any_of(restored.settings.begin(), restored.settings.end(),
                                  [&](const auto& settings) { return settings.config == path; });
    if (!told) paths.push_back(path);
  }
  return paths;
}

std::string changed_keys(const std::vector<ChangedSetting>& changes) {
  std::vector<std::string> keys;
  for (const auto& change : changes) keys.push_back(change.key);
  return fmt::format("{}", fmt::join(keys, ", "));
}

}  // namespace

std::string restored_text(const Restored& restored) {
  std::vector<std::string> parts;
  if (const auto plain = plain_put_back(restored); !plain.empty()) {
    parts.push_back("put back: " + listed(plain));
  }
  for (const auto& settings : restored.settings) {
    parts.push_back(fmt::format("put back: {} (it changed {})", settings.config.string(),
                                changed_keys(settings.changes)));
  }
  if (!restored.not_looked_through.empty()) {
    parts.push_back("not looked through for repositories it made: " +
                    listed(restored.not_looked_through));
  }
  for (const auto& aside : restored.set_aside) {
    parts.push_back(fmt::format("set aside: {}{} (now {})", aside.from.string(),
                                aside.made ? ", which it created" : "", aside.to.string()));
  }
  if (!restored.not_put_back.empty()) {
    parts.push_back("could not be put back: " + listed(restored.not_put_back));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string restored_notice(const Restored& restored) {
  std::vector<std::string> parts;
  for (const auto& aside : restored.set_aside) {
    if (!aside.made) {
      parts.push_back(fmt::format("it replaced {}; what it put there is now {}",
                                  aside.from.string(), aside.to.string()));
    } else if (aside.from.filename() == ".git") {
      parts.push_back(fmt::format(
          "it created {}, whose settings or hooks could start a program; it is now {} (to make a "
          "repository there yourself: git -C {} init)",
          aside.from.string(), aside.to.string(), shell_word(aside.from.parent_path().string())));
    } else {
      parts.push_back(fmt::format(
          "it created {}, which made its folder a repository to git; it is now {} (to have it "
          "back once you checked it: mv {} {})",
          aside.from.string(), aside.to.string(), shell_word(aside.to.string()),
          shell_word(aside.from.string())));
    }
  }
  for (const auto& settings : restored.settings) {
    std::vector<std::string> commands;
    std::vector<ChangedSetting> risky;
    for (const auto& change : settings.changes) {
      commands.push_back(setting_command(settings.config, change, settings.redirected));
      if (!changes_start_no_program({change}, SettingsFile::repository)) risky.push_back(change);
    }
    std::vector<std::string> why;
    if (!risky.empty()) why.push_back("git may start a program from " + changed_keys(risky));
    if (!settings.redirected.empty()) {
      why.push_back("git would then fetch from or push to somewhere other than you set for " +
                    redirected_text(settings.redirected));
    }
    parts.push_back(fmt::format(
        "it changed {} in {}, which was put back, as {} (to make the change yourself: {})",
        changed_keys(settings.changes), settings.config.string(), fmt::join(why, ", and "),
        fmt::join(commands, " && ")));
  }
  if (const auto plain = plain_put_back(restored); !plain.empty()) {
    parts.push_back(
        fmt::format("it changed {}, which was put back (edit it yourself to keep such "
                    "a change)",
                    listed(plain)));
  }
  if (!restored.not_put_back.empty()) {
    parts.push_back(fmt::format(
        "it changed {}, which could not be put back: check them before you run git or the "
        "project's tools there",
        listed(restored.not_put_back)));
  }
  if (!restored.not_looked_through.empty()) {
    parts.push_back(fmt::format(
        "it made more folders in {} than the guard looks through, so a repository it made "
        "there may not have been set aside: remove the folders it made before you run git "
        "there",
        listed(restored.not_looked_through)));
  }
  return fmt::format(
      "The agent's command changed what chooses the commands run on this machine: {}.",
      fmt::join(parts, "; "));
}

}  // namespace zembric::agent_reach
