#include "user/command_file_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "user/allowlist_rules.hpp"

namespace zembric::user {

namespace fs = std::filesystem;

namespace {

// Each file a project keeps that names commands run here next: the
// repository's configuration, the hook managers' settings, the MCP server
// lists and agent settings of the model tools.
constexpr std::array<std::string_view, 13> kCommandFiles = {
    ".git/config",      ".git/config.worktree",    ".mcp.json",
    ".claude.json",     ".claude/settings.json",   ".claude/settings.local.json",
    ".claude/mcp.json", ".gemini/settings.json",   ".cursor/mcp.json",
    ".vscode/mcp.json", ".pre-commit-config.yaml", "lefthook.yml",
    ".lefthook.yml"};
// Folders whose every file is a command or decides which run.
constexpr std::array<std::string_view, 4> kCommandFolders = {".git/hooks", ".git/info", ".husky",
                                                             ".githooks"};

constexpr std::size_t kMaxProjectsPerFolder = 256;
constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxKeptBytes = 1 << 20;
constexpr std::size_t kMaxTotalKept = 16 << 20;
constexpr int kMaxFolderDepth = 4;

}  // namespace

struct CommandFileSnapshot::Entry {
  enum class Kind { absent, file, link, folder, other };
  Kind kind = Kind::absent;
  bool kept = false;  // `data` holds the whole file (or the link's target)
  std::string data;
  mode_t mode = 0;
  off_t size = 0;
  ino_t inode = 0;
  timespec changed{};

  bool same_as(const Entry& now) const {
    if (kind != now.kind) return false;
    switch (kind) {
      case Kind::absent:
      case Kind::folder:
        return true;
      case Kind::link:
        return data == now.data;
      case Kind::file:
        if ((mode & 07777) != (now.mode & 07777)) return false;
        if (kept && now.kept) return data == now.data;
        [[fallthrough]];
      case Kind::other:
        return size == now.size && inode == now.inode && changed.tv_sec == now.changed.tv_sec &&
               changed.tv_nsec == now.changed.tv_nsec;
    }
    return false;
  }
};

struct CommandFileSnapshot::Watched {
  fs::path root;  // the project folder the path lies in
  fs::path path;
  bool folder = false;  // every file below it is watched, and none may be added
  Entry before;
  bool complete = true;  // a folder's walk stopped at no bound
};

namespace {

using Entry = CommandFileSnapshot::Entry;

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

Entry entry_of(const fs::path& path, std::size_t& kept_budget) {
  Entry entry;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return entry;
  entry.mode = info.st_mode;
  entry.size = info.st_size;
  entry.inode = info.st_ino;
  entry.changed = info.st_mtim;
  if (S_ISDIR(info.st_mode)) {
    entry.kind = Entry::Kind::folder;
  } else if (S_ISLNK(info.st_mode)) {
    entry.kind = Entry::Kind::link;
    std::error_code error;
    entry.data = fs::read_symlink(path, error).string();
    entry.kept = true;
  } else if (S_ISREG(info.st_mode)) {
    entry.kind = Entry::Kind::file;
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size <= kMaxKeptBytes && size <= kept_budget) {
      if (auto data = read_whole(path, kMaxKeptBytes)) {
        kept_budget -= std::min(kept_budget, data->size());
        entry.data = std::move(*data);
        entry.kept = true;
      }
    }
  } else {
    entry.kind = Entry::Kind::other;
  }
  return entry;
}

// The folder `core.hooksPath` names, when it lies inside the project.
std::optional<fs::path> hooks_path(const fs::path& root, const std::string& config) {
  std::size_t start = 0;
  std::optional<fs::path> found;
  while (start < config.size()) {
    auto end = config.find('\n', start);
    if (end == std::string::npos) end = config.size();
    std::string line = config.substr(start, end - start);
    start = end + 1;
    std::string lowered;
    for (const char c : line) {
      if (c != ' ' && c != '\t') lowered.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
    if (!lowered.starts_with("hookspath=")) continue;
    auto value = line.substr(line.find('=') + 1);
    const auto first = value.find_first_not_of(" \t\"");
    const auto last = value.find_last_not_of(" \t\"\r");
    if (first == std::string::npos) continue;
    value = value.substr(first, last - first + 1);
    const auto folder = (root / value).lexically_normal();
    if (folder != root && folder.string().starts_with(root.string() + "/")) found = folder;
  }
  return found;
}

// Each edit folder, and the folders directly in it that are not hidden.
std::vector<fs::path> project_folders(const std::vector<fs::path>& edit_folders) {
  std::set<fs::path> roots;
  for (const auto& given : edit_folders) {
    const auto folder = resolve_existing_part(given);
    std::error_code error;
    if (!fs::is_directory(folder, error)) continue;
    roots.insert(folder);
    std::size_t count = 0;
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
  return {roots.begin(), roots.end()};
}

// Whether every folder between `root` and `path` is a real folder, so that
// a write to `path` lands there and not where a link planted since leads.
bool reached_without_links(const fs::path& root, const fs::path& path) {
  fs::path walked = root;
  const auto below = path.parent_path().lexically_relative(root);
  for (const auto& part : below) {
    if (part == ".") continue;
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

}  // namespace

CommandFileSnapshot::CommandFileSnapshot() = default;
CommandFileSnapshot::CommandFileSnapshot(CommandFileSnapshot&&) noexcept = default;
CommandFileSnapshot& CommandFileSnapshot::operator=(CommandFileSnapshot&&) noexcept = default;
CommandFileSnapshot::~CommandFileSnapshot() = default;

CommandFileSnapshot CommandFileSnapshot::take(const std::vector<fs::path>& edit_folders,
                                              const std::vector<fs::path>& named) {
  CommandFileSnapshot snapshot;
  std::size_t budget = kMaxTotalKept;
  auto& watched = snapshot.watched_;
  const auto watch = [&](const fs::path& root, const fs::path& path, bool folder) {
    if (watched.size() >= kMaxEntries) return;
    watched.push_back({root, path, folder, entry_of(path, budget)});
  };
  for (const auto& root : project_folders(edit_folders)) {
    std::vector<fs::path> folders;
    for (const auto name : kCommandFolders) folders.push_back(root / name);
    for (const auto name : kCommandFiles) {
      watch(root, root / name, false);
      if (name == ".git/config" && watched.back().before.kept) {
        if (auto extra = hooks_path(root, watched.back().before.data)) folders.push_back(*extra);
      }
    }
    for (const auto& folder : folders) {
      watch(root, folder, true);
      const auto index = watched.size() - 1;
      if (watched[index].before.kind != Entry::Kind::folder) continue;
      std::error_code error;
      fs::recursive_directory_iterator entries(folder, error);
      for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
        if (watched.size() >= kMaxEntries) {
          watched[index].complete = false;
          break;
        }
        if (entries.depth() >= kMaxFolderDepth) entries.disable_recursion_pending();
        watch(root, entries->path(), false);
      }
      if (error) watched[index].complete = false;
    }
  }
  for (const auto& file : named) {
    for (const auto& given : edit_folders) {
      const auto root = resolve_existing_part(given);
      if (!folder_holds(root, file)) continue;
      watch(root, file, false);
      break;
    }
  }
  return snapshot;
}

CommandFileSnapshot::Restored CommandFileSnapshot::restore() const {
  Restored restored;
  std::size_t budget = kMaxTotalKept;
  std::set<fs::path> known;
  for (const auto& item : watched_) known.insert(item.path);
  const auto put_back = [&](const Watched& item, const Entry& before) {
    const bool done = reached_without_links(item.root, item.path) && write_back(item.path, before);
    (done ? restored.put_back : restored.not_put_back).push_back(item.path);
  };
  // Folders first: one replaced or added goes back before its files do.
  for (const auto& item : watched_) {
    if (!item.folder) continue;
    const auto now = entry_of(item.path, budget);
    if (!item.before.same_as(now)) put_back(item, item.before);
    if (item.before.kind != Entry::Kind::folder || !item.complete) continue;
    std::error_code error;
    std::vector<fs::path> added;
    fs::recursive_directory_iterator entries(item.path, error);
    for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
      if (entries.depth() >= kMaxFolderDepth) entries.disable_recursion_pending();
      if (!known.contains(entries->path())) {
        added.push_back(entries->path());
        entries.disable_recursion_pending();
      }
    }
    for (const auto& path : added) put_back(Watched{item.root, path, false, {}, true}, Entry{});
  }
  for (const auto& item : watched_) {
    if (item.folder) continue;
    if (!item.before.same_as(entry_of(item.path, budget))) put_back(item, item.before);
  }
  return restored;
}

}  // namespace zembric::user
