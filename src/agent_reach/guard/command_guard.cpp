#include "agent_reach/guard/command_guard.hpp"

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

#include "agent_reach/git/layout.hpp"
#include "agent_reach/git/repository_hooks.hpp"
#include "agent_reach/guard/builder.hpp"
#include "agent_reach/guard/folders.hpp"
#include "agent_reach/guard/snapshot.hpp"
#include "agent_reach/rules/allowlist_rules.hpp"
#include "agent_reach/rules/kept_out.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

bool same_paths(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
}

namespace {

constexpr std::size_t kMaxProjectsPerFolder = 256;

// Each edit folder (links resolved), once.
std::vector<fs::path> existing_folders(const std::vector<fs::path>& edit_folders) {
  std::set<fs::path> folders;
  for (const auto& given : edit_folders) {
    const auto folder = platform::resolve_existing_part(given);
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
    const auto items = reader.list(folder, KnownFolders::Asked::folders);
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

}  // namespace

CommandGuardMemory::CommandGuardMemory() : CommandGuardMemory(nullptr) {}
CommandGuardMemory::CommandGuardMemory(std::function<timespec()> now, GuardWatch::Watching watching)
    : kept_(std::make_unique<SnapshotKept>(std::move(now), watching)) {}
CommandGuardMemory::~CommandGuardMemory() {
  // What one chat kept, across the blocking threads that read it, goes back
  // to the system when the chat ends.
  kept_.reset();
  ::malloc_trim(0);
}

GuardedFindings CommandGuardMemory::look(const std::vector<fs::path>& edit_folders,
                                         KnownFolders::Bounds bounds) {
  return with_kept([&](SnapshotKept& kept) { return kept.known.look(edit_folders, bounds); });
}

std::size_t CommandGuardMemory::last_listed() const {
  const std::lock_guard lock(mutex_);
  return kept_->known.last_listed();
}

CommandFileSnapshot::CommandFileSnapshot() = default;
CommandFileSnapshot::CommandFileSnapshot(CommandFileSnapshot&&) noexcept = default;
CommandFileSnapshot& CommandFileSnapshot::operator=(CommandFileSnapshot&&) noexcept = default;

CommandFileSnapshot::~CommandFileSnapshot() {
  if (!memory_ || (watched_.empty() && !awaits_put_back_)) return;
  // The entries go back to the memory, for the next command: kept whole
  // when the next snapshot may be the same, else the files' contents by
  // path. They are written over by the next snapshot: what they hold is
  // not freed on one blocking thread and made again on another, each of
  // which would keep as much for itself.
  try {
    memory_->with_kept([&](SnapshotKept& kept) {
      if (awaits_put_back_) --kept.awaiting_put_back;
      if (watched_.empty()) return;
      kept.spend_last();
      if (!reusable_) {
        kept.last = SnapshotKept::Last{std::move(watched_), {}, {}, 0, {}, {}, {}, taken_};
        kept.spend_last();
        return;
      }
      kept.last = SnapshotKept::Last{std::move(watched_),
                                     edit_folders_,
                                     named_,
                                     max_folders_,
                                     std::move(found_),
                                     git_shaped_,
                                     std::move(configurations_),
                                     taken_,
                                     generation_,
                                     read_user_configuration_,
                                     std::move(person_programs_)};
    });
  } catch (const std::exception&) {
    // Only the next command's reading is lost (and a file tool's look at
    // what is kept: it looks afresh).
  }
}

bool CommandFileSnapshot::guards(const platform::SpelledPath& path) const {
  if (path.empty()) return false;
  return std::any_of(watched_.begin(), watched_.end(), [&](const Watched& item) {
    for (const auto* form : {&path.written, &path.resolved}) {
      const bool whole = item.role == Role::folder || item.role == Role::git_folder;
      if (whole ? platform::folder_holds(fs::path(item.path), *form)
                : form->native() == item.path) {
        return true;
      }
    }
    return false;
  });
}

std::vector<fs::path> CommandFileSnapshot::kept_in_place() const {
  return kept_places(false);
}

std::vector<fs::path> CommandFileSnapshot::kept_not_there() const {
  return kept_places(true);
}

bool CommandFileSnapshot::git_loads_a_name_not_there() const {
  const auto kept = kept_not_there();
  return std::any_of(watched_.begin(), watched_.end(), [&](const Watched& item) {
    return item.loaded && item.before.kind == Entry::Kind::absent &&
           std::binary_search(kept.begin(), kept.end(), fs::path(item.path));
  });
}

std::vector<fs::path> CommandFileSnapshot::kept_places(bool not_there) const {
  // The folders kept whole, there or not: what lies in one is left to it.
  std::vector<std::string> whole;
  std::vector<std::string> places;
  for (const auto& item : watched_) {
    const auto kind = item.before.kind;
    const bool absent = kind == Entry::Kind::absent;
    const bool folder = item.role == Role::folder && (kind == Entry::Kind::folder || absent);
    const bool file = (item.role == Role::file || item.role == Role::git_entry) &&
                      (kind == Entry::Kind::file || kind == Entry::Kind::folder || absent);
    if (!folder && !file) continue;
    if (folder || kind == Entry::Kind::folder) whole.push_back(item.path);
    if (absent == not_there) places.push_back(item.path);
  }
  // Each place's own folders are looked up, not each folder kept whole
  // tried on each place: with many edit folders both are many.
  const std::unordered_set<std::string_view> whole_folders(whole.begin(), whole.end());
  const auto in_kept_folder = [&](const std::string& path) {
    for (auto end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
      if (whole_folders.contains(std::string_view(path).substr(0, end))) return true;
    }
    return false;
  };
  std::vector<fs::path> kept;
  for (const auto& path : places) {
    if (!in_kept_folder(path)) kept.emplace_back(path);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::vector<std::pair<fs::path, std::vector<fs::path>>>
CommandFileSnapshot::kept_in_working_folders() const {
  // Deepest first: a file belongs to the nearest repository around it.
  std::vector<fs::path> roots;
  for (const auto& dot_git : found_.repositories) roots.push_back(dot_git.parent_path());
  std::sort(roots.begin(), roots.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::vector<std::pair<fs::path, std::vector<fs::path>>> kept;
  for (const auto& item : watched_) {
    if (item.role != Role::file || item.before.kind != Entry::Kind::file ||
        item.owner != Watched::kNoOwner) {
      continue;
    }
    const fs::path path(item.path);
    for (const auto& root : roots) {
      if (!platform::folder_holds(root, path) || path == root) continue;
      auto relative = path.lexically_relative(root);
      if (relative.empty() || *relative.begin() == kGitFolderName) break;
      auto held = std::find_if(kept.begin(), kept.end(),
                               [&](const auto& one) { return one.first == root; });
      if (held == kept.end()) held = kept.insert(kept.end(), {root, {}});
      held->second.push_back(std::move(relative));
      break;
    }
  }
  return kept;
}

std::vector<GitSetting> CommandFileSnapshot::repository_settings() const {
  std::vector<GitSetting> settings;
  const auto add = [&](const std::vector<GitSetting>& more) {
    settings.insert(settings.end(), more.begin(), more.end());
  };
  for (const auto& item : watched_) {
    if (item.role != Role::file || item.owner == Watched::kNoOwner) continue;
    const fs::path path(item.path);
    const auto name = path.filename().native();
    if (watched_[item.owner].role != Role::git_folder ||
        path.parent_path().native() != watched_[item.owner].path ||
        (name != kConfigFile && name != kWorktreeConfigFile)) {
      continue;
    }
    // Read as one with what it includes, when it includes any.
    const auto read_as_one = std::find_if(
        configurations_.begin(), configurations_.end(),
        [&](const Configuration& configuration) { return configuration.path == item.path; });
    if (read_as_one != configurations_.end()) {
      if (read_as_one->before) add(*read_as_one->before);
    } else if (item.before.kind == Entry::Kind::file && item.before.kept) {
      if (const auto own = read_git_settings_text(item.before.data)) add(*own);
    }
  }
  return settings;
}

CommandFileSnapshot CommandFileSnapshot::started(const std::vector<fs::path>& edit_folders,
                                                 std::size_t max_folders) {
  CommandFileSnapshot snapshot;
  snapshot.max_folders_ = max_folders;
  snapshot.edit_folders_ = existing_folders(edit_folders);
  ::clock_gettime(CLOCK_REALTIME, &snapshot.taken_);
  return snapshot;
}

CommandFileSnapshot CommandFileSnapshot::take(const std::vector<fs::path>& edit_folders,
                                              const std::vector<fs::path>& named,
                                              std::size_t max_folders,
                                              std::shared_ptr<CommandGuardMemory> memory) {
  auto snapshot = started(edit_folders, max_folders);
  snapshot.memory_ = memory ? std::move(memory) : std::make_shared<CommandGuardMemory>();
  snapshot.memory_->with_kept([&](SnapshotKept& kept) {
    ++kept.awaiting_put_back;
    snapshot.awaits_put_back_ = true;
    snapshot.build(kept, edit_folders, named);
  });
  return snapshot;
}

CommandFileSnapshot CommandFileSnapshot::look(const std::vector<fs::path>& edit_folders,
                                              const std::vector<fs::path>& named,
                                              std::size_t max_folders,
                                              std::shared_ptr<CommandGuardMemory> memory) {
  auto snapshot = started(edit_folders, max_folders);
  const bool built = memory && memory->with_kept([&](SnapshotKept& kept) {
    if (kept.awaiting_put_back > 0) return false;
    snapshot.memory_ = memory;
    snapshot.build(kept, edit_folders, named);
    return true;
  });
  if (built) return snapshot;
  // One look only: each folder known by its status costs less than a
  // watch put on it and taken off again.
  snapshot.memory_ = std::make_shared<CommandGuardMemory>(nullptr, GuardWatch::Watching::by_status);
  snapshot.memory_->with_kept(
      [&](SnapshotKept& kept) { snapshot.build(kept, edit_folders, named); });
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
  return before.settled_at(taken) || known.file_untouched(item.path, before.watched);
}

}  // namespace

bool CommandFileSnapshot::reuse(SnapshotKept& kept, GuardedFindings& found,
                                const std::vector<fs::path>& named) {
  if (!kept.last) return false;
  auto& last = *kept.last;
  if (last.edit_folders != edit_folders_ || last.named != named ||
      last.max_folders != max_folders_ || !same_findings(last.found, found) ||
      !kept.known.unchanged_since(last.generation)) {
    return false;
  }
  if (last.read_user_configuration && user_configuration_may_name_hooks()) return false;
  // What the person's programs name depends on their configuration, which
  // no watch covers.
  if (last.person_programs && *last.person_programs != person_git_programs()) return false;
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
  person_programs_ = std::move(last.person_programs);
  all_known_ = true;
  reusable_ = true;
  kept.last.reset();
  return true;
}

void CommandFileSnapshot::build(SnapshotKept& kept, const std::vector<fs::path>& edit_folders,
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
  EntryBuilder entries(watched_, reader, edit_folders_);
  ConfigurationBuilder configurations(entries);
  GitFolderBuilder git(entries, configurations);
  auto roots = project_folders(edit_folders_, reader);
  for (const auto& dot_git : found.repositories) {
    git.repository(dot_git);
    roots.insert(dot_git.parent_path());
  }
  for (const auto& root : roots) git.repository(root / kGitFolderName);
  // A folder shaped like a repository's internals is one to git, walking up
  // from the folders below it, whatever its name.
  for (const auto& folder : found.git_folders) {
    git.git_folder(folder, Watched::kNoOwner, std::nullopt);
    snapshot.git_shaped_.push_back(folder.native());
  }
  git.common_folders();
  configurations.person_configurations();
  for (const auto& root : roots) entries.command_files(root);
  // Those found deeper, each under the edit folder it lies in.
  const auto edit_folder_of = [&](const fs::path& path) {
    for (const auto& folder : snapshot.edit_folders_) {
      if (platform::folder_holds(folder, path)) return folder;
    }
    return path.parent_path();
  };
  for (const auto& file : found.command_files) entries.file(edit_folder_of(file), {file.native()});
  for (const auto& folder : found.hook_folders) entries.folder(edit_folder_of(folder), folder);
  // The files the projects' trusted commands name, where a command can
  // write them.
  for (const auto& file : named) {
    for (const auto& given : edit_folders) {
      const auto root = platform::resolve_existing_part(given);
      if (!platform::folder_holds(root, file)) continue;
      entries.file(root, {file.native()});
      break;
    }
  }
  entries.finish();
  configurations_ = configurations.take();
  snapshot.complete_ = found.complete && entries.complete();
  named_ = named;
  found_ = std::move(found);
  generation_ = kept.known.generation();
  read_user_configuration_ = configurations.read_user_configuration();
  if (configurations.read_person_programs()) person_programs_ = configurations.person_programs();
  all_known_ = reader.all_known();
  // What was found depends only on the listings read and the files
  // watched when git was not asked, nor a configuration file not watched
  // read.
  reusable_ =
      complete_ && all_known_ && !git.asked_git() && configurations.depends_on_watched_only();
}

}  // namespace zembric::agent_reach
