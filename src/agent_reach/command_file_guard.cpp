#include "agent_reach/command_file_guard.hpp"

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
// Past this much held, the memory freed with the snapshot goes back to the
// system at once rather than staying with the daemon's blocking threads.
constexpr std::size_t kTrimAfterBytes = 1 << 20;

}  // namespace

struct CommandFileSnapshot::Entry {
  enum class Kind { absent, file, link, folder, other };
  Kind kind = Kind::absent;
  mode_t mode = 0;
  off_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  bool kept = false;  // `data` holds the whole file (or the link's target)
  std::string data;

  bool same_status(const Entry& now) const {
    return kind == now.kind && mode == now.mode && size == now.size && device == now.device &&
           inode == now.inode && modified.tv_sec == now.modified.tv_sec &&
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
  fs::path root;  // no link may lie between it and `path` when put back
  fs::path path;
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

std::optional<std::string> read_whole(const fs::path& path, std::size_t limit) {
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

// The entry's status, a link's target, and with `keep` a file's contents
// while `kept_budget` lasts.
Entry entry_of(const fs::path& path, bool keep, std::size_t& kept_budget) {
  Entry entry;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return entry;
  entry.kind = kind_of(info.st_mode);
  entry.mode = info.st_mode;
  entry.size = info.st_size;
  entry.device = info.st_dev;
  entry.inode = info.st_ino;
  entry.modified = info.st_mtim;
  entry.changed = info.st_ctim;
  if (entry.kind == Entry::Kind::link) {
    std::error_code error;
    entry.data = fs::read_symlink(path, error).string();
    entry.kept = true;
  } else if (entry.kind == Entry::Kind::file && keep) {
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size <= kMaxKeptBytes && size <= kept_budget) {
      if (auto data = read_whole(path, kMaxKeptBytes)) {
        kept_budget -= std::min(kept_budget, data->size());
        entry.data = std::move(*data);
        entry.kept = true;
      }
    }
  }
  return entry;
}

Entry status_of(const fs::path& path) {
  std::size_t none = 0;
  return entry_of(path, false, none);
}

// Whether `path` now holds what `before` held: by status first, and only
// when that changed by the contents.
bool unchanged(const fs::path& path, const Entry& before, const Entry& now) {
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
      if (before.same_status(now)) return true;
      if ((before.mode & 07777) != (now.mode & 07777) || !before.kept) return false;
      if (static_cast<std::size_t>(now.size) != before.data.size()) return false;
      return read_whole(path, kMaxKeptBytes) == before.data;
    }
    case Entry::Kind::other:
      return before.same_status(now);
  }
  return false;
}

// A folder's entries, never through a link; nothing when it cannot be
// listed.
struct FolderListing {
  struct Found {
    std::string name;
    unsigned char type;
    ino_t inode;
  };
  std::vector<Found> entries;
};

std::optional<FolderListing> listing_of(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  FolderListing listing;
  while (const auto* found = ::readdir(dir)) {
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = found->d_type;
    if (type == DT_UNKNOWN) {
      struct stat entry {};
      if (::fstatat(::dirfd(dir), found->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(entry.st_mode) ? DT_DIR : S_ISLNK(entry.st_mode) ? DT_LNK : DT_REG;
    }
    listing.entries.push_back({std::string(name), type, found->d_ino});
  }
  ::closedir(dir);
  return listing;
}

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
    for (const auto& found : listing->entries) {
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
std::set<fs::path> project_folders(const std::vector<fs::path>& folders) {
  std::set<fs::path> roots(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    std::size_t count = 0;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) continue;
    for (const auto& entry : entries) {
      if (count >= kMaxProjectsPerFolder) break;
      std::error_code kind_error;
      if (entry.is_symlink(kind_error) || !entry.is_directory(kind_error)) continue;
      if (entry.path().filename().string().starts_with('.')) continue;
      roots.insert(entry.path());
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
// reading; nothing when git cannot tell.
std::optional<std::vector<ChangedSetting>> settings_changed(const fs::path& config,
                                                            const Entry& before, const Entry& now) {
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
  return changed_settings(was, *is);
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
  explicit SnapshotBuilder(std::vector<Watched>& watched) : watched_(watched) {}

  std::size_t watch(const fs::path& root, const fs::path& path, Role role, bool keep,
                    std::size_t owner) {
    if (watched_.size() >= kMaxEntries) {
      complete_ = false;
      return Watched::kNoOwner;
    }
    watched_.push_back({root, path, role, entry_of(path, keep, budget_), true, owner});
    return watched_.size() - 1;
  }

  // A repository's `.git`, present or not, and the folders git uses for it.
  void repository(const fs::path& dot_git) {
    if (!entries_.insert(dot_git.native()).second) return;
    const auto root = dot_git.parent_path();
    const auto before = status_of(dot_git);
    if (before.kind == Entry::Kind::folder) {
      git_folder(dot_git, Watched::kNoOwner, root);
      return;
    }
    const auto index = watch(root, dot_git, Role::git_entry, true, Watched::kNoOwner);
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
    if (status_of(folder).kind != Entry::Kind::folder) return;
    const auto self = watch(folder.parent_path(), folder, Role::git_folder, false, owner);
    if (self == Watched::kNoOwner) return;
    std::vector<fs::path> folders;
    for (const auto name : kGitFolders) folders.push_back(folder / name);
    for (const auto name : kGitFiles) {
      const auto index = watch(folder, folder / name, Role::file, true, self);
      if (index == Watched::kNoOwner || !watched_[index].before.kept) continue;
      const auto& data = watched_[index].before.data;
      if (name == "commondir") {
        if (auto common = named_folder(folder, data, "")) common_.push_back(*common);
      }
    }
    // Where the repository's configuration points git for hooks, as git
    // itself reads it, when a command can write there.
    if (root && configuration_may_name_hooks(*root)) {
      if (auto hooks = git_hooks_folder(*root);
          hooks && hooks != folder / "hooks" && folder_holds(*root, *hooks) && *hooks != *root) {
        folders.push_back(*hooks);
      }
    }
    for (const auto& path : folders) watch_folder(path.parent_path(), path, self);
    // Submodules' folders, by name (which may hold "/"), and worktrees'.
    walk_below(folder / "modules", kMaxModuleDepth, [&](const fs::path& found) {
      const bool is_git_folder = status_of(found / "HEAD").kind == Entry::Kind::file ||
                                 status_of(found / "config").kind == Entry::Kind::file;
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
      const auto path =
          listed.folder.empty() ? root / listed.name : root / listed.folder / listed.name;
      file(root, path);
    }
    for (const auto name : kHookFolders) folder(root, root / name);
  }

  // Whether every file found was watched: none left out for a bound.
  bool complete() const { return complete_; }

  void file(const fs::path& root, const fs::path& path) {
    if (entries_.insert(path.native()).second) watch(root, path, Role::file, true, kNoOwner);
  }
  void folder(const fs::path& root, const fs::path& path) {
    if (entries_.insert(path.native()).second) watch_folder(root, path, kNoOwner);
  }

 private:
  static constexpr std::size_t kNoOwner = Watched::kNoOwner;

  // The folder and every file below it; a sample hook never runs, so its
  // contents are not kept.
  void watch_folder(const fs::path& root, const fs::path& folder, std::size_t owner) {
    const auto index = watch(root, folder, Role::folder, false, owner);
    if (index == kNoOwner || watched_[index].before.kind != Entry::Kind::folder) return;
    std::error_code error;
    fs::recursive_directory_iterator entries(folder, error);
    for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
      if (watched_.size() >= kMaxEntries) {
        watched_[index].complete = false;
        complete_ = false;
        return;
      }
      if (entries.depth() >= kMaxFolderDepth) entries.disable_recursion_pending();
      const auto& path = entries->path();
      const bool sample = path.extension() == ".sample";
      watch(root, path, sample ? Role::inert : Role::file, !sample, owner);
    }
    if (error) watched_[index].complete = false;
  }

  // Calls `found` with each folder below `top`, nearest first, to `depth`
  // levels; it says whether to go on below that folder.
  template <class Found>
  static void walk_below(const fs::path& top, int depth, Found&& found) {
    std::vector<std::pair<fs::path, int>> queue{{top, 0}};
    for (std::size_t next = 0; next < queue.size() && queue.size() < kMaxGitFolders; ++next) {
      const auto [folder, level] = queue[next];
      std::error_code error;
      for (fs::directory_iterator entries(folder, error);
           !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code kind_error;
        if (entries->is_symlink(kind_error) || !entries->is_directory(kind_error)) continue;
        if (found(entries->path()) && level + 1 < depth) {
          queue.emplace_back(entries->path(), level + 1);
        }
      }
    }
  }

  std::vector<Watched>& watched_;
  std::size_t budget_ = kMaxTotalKept;
  // By their text: comparing paths part by part costs more than the walk.
  std::unordered_set<std::string> entries_;
  std::unordered_set<std::string> git_folders_;
  std::vector<fs::path> common_;
  bool complete_ = true;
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

CommandFileSnapshot::CommandFileSnapshot() = default;
CommandFileSnapshot::CommandFileSnapshot(CommandFileSnapshot&&) noexcept = default;
CommandFileSnapshot& CommandFileSnapshot::operator=(CommandFileSnapshot&&) noexcept = default;

CommandFileSnapshot::~CommandFileSnapshot() {
  std::size_t held = watched_.capacity() * sizeof(Watched);
  for (const auto& item : watched_) held += item.before.data.capacity();
  watched_ = {};
  edit_folders_ = {};
  git_shaped_ = {};
  if (held >= kTrimAfterBytes) ::malloc_trim(0);
}

CommandFileSnapshot CommandFileSnapshot::take(const std::vector<fs::path>& edit_folders,
                                              const std::vector<fs::path>& named,
                                              std::size_t max_folders,
                                              std::shared_ptr<CommandGuardMemory> memory) {
  CommandFileSnapshot snapshot;
  snapshot.memory_ = memory ? std::move(memory) : std::make_shared<CommandGuardMemory>();
  snapshot.max_folders_ = max_folders;
  snapshot.edit_folders_ = existing_folders(edit_folders);
  SnapshotBuilder builder(snapshot.watched_);
  auto roots = project_folders(snapshot.edit_folders_);
  // A repository found anywhere; a `.git` made where a project had none is
  // set aside too.
  const auto found = snapshot.memory_->look(snapshot.edit_folders_, {max_folders});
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
  for (const auto& file : found.command_files) builder.file(edit_folder_of(file), file);
  for (const auto& folder : found.hook_folders) builder.folder(edit_folder_of(folder), folder);
  // The files the projects' trusted commands name, where a command can
  // write them.
  for (const auto& file : named) {
    for (const auto& given : edit_folders) {
      const auto root = resolve_existing_part(given);
      if (!folder_holds(root, file)) continue;
      builder.file(root, file);
      break;
    }
  }
  snapshot.complete_ = found.complete && builder.complete();
  return snapshot;
}

CommandFileSnapshot::Restored CommandFileSnapshot::restore() const {
  Restored restored;
  std::vector<bool> lost(watched_.size(), false);
  const auto owner_lost = [&](const Watched& item) {
    return item.owner != Watched::kNoOwner && lost[item.owner];
  };
  const auto put_back = [&](const Watched& item, const Entry& before) {
    const bool done = reached_without_links(item.root, item.path) && write_back(item.path, before);
    (done ? restored.put_back : restored.not_put_back).push_back(item.path);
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
    const auto now = status_of(item.path);
    const bool same = item.role == Role::git_folder ? item.before.same_folder(now)
                                                    : unchanged(item.path, item.before, now);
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
      (back ? restored.put_back : restored.not_put_back).push_back(item.path);
      lost[i] = !back;
      continue;
    }
    lost[i] = !put_back(item, item.before);
  }

  std::unordered_set<std::string> known;
  for (const auto& item : watched_) known.insert(item.path.native());
  // Folders next: one replaced or added goes back before its files do.
  for (const auto& item : watched_) {
    if (item.role != Role::folder || owner_lost(item)) continue;
    const auto now = status_of(item.path);
    if (!unchanged(item.path, item.before, now)) put_back(item, item.before);
    if (item.before.kind != Entry::Kind::folder || !item.complete) continue;
    std::error_code error;
    std::vector<fs::path> added;
    fs::recursive_directory_iterator entries(item.path, error);
    for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
      if (entries.depth() >= kMaxFolderDepth) entries.disable_recursion_pending();
      if (!known.contains(entries->path().native())) {
        added.push_back(entries->path());
        entries.disable_recursion_pending();
      }
    }
    for (const auto& path : added) {
      put_back({item.root, path, Role::file, {}, true, Watched::kNoOwner}, Entry{});
    }
  }
  for (const auto& item : watched_) {
    if (item.role != Role::file || owner_lost(item)) continue;
    const auto now = status_of(item.path);
    if (unchanged(item.path, item.before, now)) continue;
    // A repository's configuration changed only in settings that start no
    // program (a remote added, an upstream set) stands.
    const bool repository_config = item.owner != Watched::kNoOwner &&
                                   watched_[item.owner].role == Role::git_folder &&
                                   item.path.filename() == "config";
    if (repository_config) {
      const auto changes = settings_changed(item.path, item.before, now);
      if (changes && changes_start_no_program(*changes, SettingsFile::repository)) continue;
      if (changes && !changes->empty()) restored.settings.push_back({item.path, *changes});
    }
    put_back(item, item.before);
  }
  set_aside_made_git_folders(restored);
  return restored;
}

void CommandFileSnapshot::set_aside_made_git_folders(Restored& restored) const {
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
      memory_->look(edit_folders_, {max_folders_, max_folders_ * kLookedThroughAfterFactor});
  if (!found.complete) restored.not_looked_through = edit_folders_;
  const auto set_aside = [&](const fs::path& path) {
    const auto aside = aside_name(path);
    if (aside && ::rename(path.c_str(), aside->c_str()) == 0) {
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
      watched.insert(item.path.native());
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
      commands.push_back(setting_command(settings.config, change));
      if (!changes_start_no_program({change}, SettingsFile::repository)) risky.push_back(change);
    }
    parts.push_back(fmt::format(
        "it changed {} in {}, which was put back, as git may start a program from {} (to make "
        "the change yourself: {})",
        changed_keys(settings.changes), settings.config.string(), changed_keys(risky),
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
