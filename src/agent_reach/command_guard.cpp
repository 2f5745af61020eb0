#include "agent_reach/command_guard.hpp"

#include <dirent.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "agent_reach/allowlist_rules.hpp"
#include "agent_reach/command_guard_folders.hpp"
#include "agent_reach/command_guard_snapshot.hpp"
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
constexpr std::size_t kMaxTotalKept = 16 << 20;
constexpr int kMaxModuleDepth = 6;

}  // namespace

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

bool same_paths(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
}

namespace {

// Writes into `path` the path made of `parts`, each in the one before.
void join_into(std::string& path, std::initializer_list<std::string_view> parts) {
  path.clear();
  for (const auto part : parts) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += part;
  }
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

class SnapshotBuilder {
 public:
  // `edit_folders` as they are (existing, resolved).
  SnapshotBuilder(std::vector<Watched>& watched, Reader& reader,
                  const std::vector<fs::path>& edit_folders)
      : watched_(watched), reader_(reader), edit_folders_(edit_folders) {}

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
    // The configuration files that include others.
    std::vector<std::pair<std::size_t, std::string_view>> including;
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
      if (name != "commondir" && text_may_include(before.data)) including.emplace_back(index, name);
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
    for (const auto& [index, name] : including) {
      configuration(folder / name, index, self, name == "config");
    }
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

  // The person's configuration, which git reads for every repository:
  // where a file of it lies in the edit folders (a dotfiles manager links
  // ~/.gitconfig to a visible file), and what it includes.
  void person_configurations() {
    const bool may_include = user_may_name_hooks();
    for (const auto& file : person_configuration_files()) {
      if (status_of(file.native()).kind == Entry::Kind::absent) continue;
      const auto reached = resolve_existing_part(file);
      if (const auto* root = edit_folder_holding(reached)) {
        watched_file(*root, reached.native(), kNoOwner);
      }
      if (!may_include) continue;
      const auto text = read_whole(reached.native(), kMaxKeptBytes);
      if (!text || text_may_include(*text)) configuration(file, kNoOwner, kNoOwner, false);
    }
  }

  // The configurations that include other files.
  std::vector<Configuration> take_configurations() { return std::move(configurations_); }

  // Whether every file found was watched: none left out for a bound.
  bool complete() const { return complete_; }
  // Whether what was found depends only on the listings read and the
  // files watched: git was not asked, nor a configuration file not
  // watched read, and the user's configuration names no hooks folder.
  bool read_user_configuration() const { return user_may_name_hooks_.has_value(); }
  bool depends_on_watched_only() const {
    return !asked_git_ && !read_outside_ && !(user_may_name_hooks_ && *user_may_name_hooks_);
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

  // The file `path` (whole), once: its entry.
  std::size_t watched_file(const fs::path& root, std::string_view path, std::size_t owner) {
    if (const auto found = files_.find(path); found != files_.end()) return *found;
    const auto index = watch(root, {path}, Role::file, true, owner);
    if (index != kNoOwner) files_.insert(index);
    return index;
  }

  // The edit folder `path` lies in; null when none.
  const fs::path* edit_folder_holding(const fs::path& path) const {
    for (const auto& folder : edit_folders_) {
      if (folder_holds(folder, path)) return &folder;
    }
    return nullptr;
  }

  // The configuration file `file` (its entry, when watched, is `entry`) and
  // the files it includes, at any depth: those in the edit folders are
  // watched, those in the git folder `owner` as its files, and what git
  // read before the command is kept to judge a change by.
  void configuration(const fs::path& file, std::size_t entry, std::size_t owner, bool repository) {
    Configuration read_as_one{file.native(), entry, repository, {}, std::nullopt};
    const auto settings_of = [](const Entry& before) -> std::optional<std::vector<GitSetting>> {
      if (before.kind == Entry::Kind::absent) return std::vector<GitSetting>{};
      if (before.kind != Entry::Kind::file || !before.kept) return std::nullopt;
      return read_git_settings_text(before.data);
    };
    const auto read = [&](const fs::path& path) -> std::optional<std::vector<GitSetting>> {
      if (entry != kNoOwner && path == file) return settings_of(watched_[entry].before);
      // The name git opens, which a command could point elsewhere, and the
      // file it reaches.
      const auto spelled = spell_path(path);
      std::size_t reached = kNoOwner;
      for (const auto* form : {&spelled.written, &spelled.resolved}) {
        const auto* root = edit_folder_holding(*form);
        if (root == nullptr) continue;
        const bool in_git_folder =
            owner != kNoOwner && folder_holds(fs::path(watched_[owner].path), *form);
        const auto index = watched_file(*root, form->native(), in_git_folder ? owner : kNoOwner);
        if (index == kNoOwner) continue;
        auto& included = read_as_one.included;
        if (std::find(included.begin(), included.end(), index) == included.end()) {
          included.push_back(index);
        }
        if (form == &spelled.resolved) reached = index;
      }
      if (reached != kNoOwner) return settings_of(watched_[reached].before);
      read_outside_ = true;
      return read_included_settings(spelled.resolved);
    };
    auto settings = read_with_includes(file, read);
    if (!settings.complete) complete_ = false;
    if (settings.readable) read_as_one.before = std::move(settings.settings);
    configurations_.push_back(std::move(read_as_one));
  }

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
  const std::vector<fs::path>& edit_folders_;
  std::vector<Configuration> configurations_;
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
  // A file read for a configuration lies outside the edit folders.
  bool read_outside_ = false;
};

}  // namespace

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
        kept.last =
            CommandGuardMemory::Kept::Last{std::move(watched_), {}, {}, 0, {}, {}, {}, taken_};
        kept.spend_last();
        return;
      }
      kept.last = CommandGuardMemory::Kept::Last{std::move(watched_),
                                                 edit_folders_,
                                                 named_,
                                                 max_folders_,
                                                 std::move(found_),
                                                 git_shaped_,
                                                 std::move(configurations_),
                                                 taken_,
                                                 generation_,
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
  if (!before.same_status(status_of(item.path))) return false;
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
  configurations_ = std::move(last.configurations);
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
  SnapshotBuilder builder(watched_, reader, edit_folders_);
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
  builder.person_configurations();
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
  configurations_ = builder.take_configurations();
  snapshot.complete_ = found.complete && builder.complete();
  named_ = named;
  found_ = std::move(found);
  generation_ = kept.known.generation();
  read_user_configuration_ = builder.read_user_configuration();
  all_known_ = reader.all_known();
  reusable_ = complete_ && all_known_ && builder.depends_on_watched_only();
}

}  // namespace zembric::agent_reach
