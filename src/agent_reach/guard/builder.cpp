#include "agent_reach/guard/builder.hpp"

#include <dirent.h>

#include <algorithm>
#include <set>
#include <utility>

#include "agent_reach/git/config_reader.hpp"
#include "agent_reach/git/layout.hpp"
#include "agent_reach/git/python_names.hpp"
#include "agent_reach/git/repository_hooks.hpp"
#include "agent_reach/rules/allowlist_rules.hpp"
#include "agent_reach/rules/kept_out.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxGitFolders = 2048;
constexpr std::size_t kMaxModuleDepth = 6;

}  // namespace

std::size_t EntryBuilder::watch(const fs::path& root, std::initializer_list<std::string_view> parts,
                                Role role, bool keep, std::size_t owner) {
  if (used_ >= kMaxEntries) {
    complete_ = false;
    return kNoOwner;
  }
  auto& item = next(root, parts, role, owner);
  item.before = reader_.entry(item.path, keep, budget_);
  return used_ - 1;
}

std::size_t EntryBuilder::watched_file(const fs::path& root, std::string_view path,
                                       std::size_t owner) {
  if (const auto found = files_.find(path); found != files_.end()) return *found;
  const auto index = watch(root, {path}, Role::file, true, owner);
  if (index != kNoOwner) files_.insert(index);
  return index;
}

void EntryBuilder::file(const fs::path& root, std::initializer_list<std::string_view> parts) {
  join_into(path_, parts);
  if (files_.contains(std::string_view(path_))) return;
  const auto index = watch(root, parts, Role::file, true, kNoOwner);
  if (index != kNoOwner) files_.insert(index);
}

std::size_t EntryBuilder::watch_folder(const fs::path& root, const fs::path& folder,
                                       std::size_t owner) {
  const auto index = watch(root, {folder.native()}, Role::folder, false, owner);
  if (index == kNoOwner || watched_[index].before.kind != Entry::Kind::folder) return index;
  if (!watch_below(root, folder, owner, 0)) watched_[index].complete = false;
  return index;
}

void EntryBuilder::command_files(const fs::path& root) {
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

const fs::path* EntryBuilder::edit_folder_holding(const fs::path& path) const {
  for (const auto& folder : edit_folders_) {
    if (platform::folder_holds(folder, path)) return &folder;
  }
  return nullptr;
}

bool EntryBuilder::watch_below(const fs::path& root, const fs::path& folder, std::size_t owner,
                               int depth) {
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

Watched& EntryBuilder::next(const fs::path& root, std::initializer_list<std::string_view> parts,
                            Role role, std::size_t owner) {
  if (used_ == watched_.size()) watched_.emplace_back();
  auto& item = watched_[used_++];
  item.root.assign(root.native());
  join_into(item.path, parts);
  item.role = role;
  item.complete = true;
  item.owner = owner;
  item.loaded = false;
  return item;
}

std::optional<std::vector<GitSetting>> ConfigurationBuilder::configuration(const fs::path& file,
                                                                           std::size_t entry,
                                                                           std::size_t owner,
                                                                           bool repository) {
  constexpr auto kNoOwner = EntryBuilder::kNoOwner;
  Configuration read_as_one{file.native(), entry, repository, {}, std::nullopt};
  const auto settings_of = [](const Entry& before) -> std::optional<std::vector<GitSetting>> {
    if (before.kind == Entry::Kind::absent) return std::vector<GitSetting>{};
    if (before.kind != Entry::Kind::file || !before.kept) return std::nullopt;
    return read_git_settings_text(before.data);
  };
  const auto read = [&](const fs::path& path) -> std::optional<std::vector<GitSetting>> {
    if (entry != kNoOwner && path == file) return settings_of(entries_[entry].before);
    // The name git opens, which a command could point elsewhere, and the
    // file it reaches.
    const auto spelled = platform::spell_path(path);
    std::size_t reached = kNoOwner;
    for (const auto* form : {&spelled.written, &spelled.resolved}) {
      const auto* root = entries_.edit_folder_holding(*form);
      if (root == nullptr) continue;
      const bool in_git_folder =
          owner != kNoOwner && platform::folder_holds(fs::path(entries_[owner].path), *form);
      const auto index =
          entries_.watched_file(*root, form->native(), in_git_folder ? owner : kNoOwner);
      if (index == kNoOwner) continue;
      entries_.loaded(index);
      auto& included = read_as_one.included;
      if (std::find(included.begin(), included.end(), index) == included.end()) {
        included.push_back(index);
      }
      if (form == &spelled.resolved) reached = index;
    }
    if (reached != kNoOwner) return settings_of(entries_[reached].before);
    read_outside_ = true;
    return read_included_settings(spelled.resolved);
  };
  auto settings = read_with_includes(file, read);
  if (!settings.complete) entries_.left_out();
  if (settings.readable) read_as_one.before = std::move(settings.settings);
  configurations_.push_back(std::move(read_as_one));
  return configurations_.back().before;
}

const std::vector<GitProgram>& ConfigurationBuilder::person_programs() {
  if (!person_programs_) person_programs_ = person_git_programs();
  return *person_programs_;
}

const fs::path& ConfigurationBuilder::home() {
  if (!home_) home_ = ReachPlaces::of_this_machine().home.written;
  return *home_;
}

void ConfigurationBuilder::person_configurations() {
  constexpr auto kNoOwner = EntryBuilder::kNoOwner;
  const bool may_include = user_may_name_hooks();
  for (const auto& file : person_configuration_files()) {
    if (status_of(file.native()).kind == Entry::Kind::absent) continue;
    const auto reached = platform::resolve_existing_part(file);
    if (const auto* root = entries_.edit_folder_holding(reached)) {
      entries_.watched_file(*root, reached.native(), kNoOwner);
    }
    if (!may_include) continue;
    const auto text = read_whole(reached.native(), kMaxKeptBytes);
    if (!text || text_may_include(*text)) configuration(file, kNoOwner, kNoOwner, false);
  }
}

bool ConfigurationBuilder::user_may_name_hooks() {
  if (!user_may_name_hooks_) user_may_name_hooks_ = user_configuration_may_name_hooks();
  return *user_may_name_hooks_;
}

void GitFolderBuilder::repository(const fs::path& dot_git) {
  if (!entries_.once(dot_git)) return;
  const auto root = dot_git.parent_path();
  const auto before = entries_.reader().status(dot_git);
  if (before.kind == Entry::Kind::folder) {
    git_folder(dot_git, Watched::kNoOwner, root);
    return;
  }
  const auto index =
      entries_.watch(root, {dot_git.native()}, Role::git_entry, true, Watched::kNoOwner);
  if (index == Watched::kNoOwner) return;
  const auto& entry = entries_[index].before;
  std::optional<fs::path> target;
  if (entry.kind == Entry::Kind::file && entry.kept) {
    target = gitdir_file_folder(root, entry.data);
  } else if (entry.kind == Entry::Kind::link) {
    target = linked_folder(root, entry.data);
  }
  if (target) git_folder(*target, Watched::kNoOwner, root);
}

void GitFolderBuilder::git_folder(const fs::path& folder, std::size_t owner,
                                  std::optional<fs::path> root) {
  if (const auto met = git_folders_.find(folder.native()); met != git_folders_.end()) {
    if (root) working_folder(folder, met->second, *root);
    return;
  }
  if (git_folders_.size() >= kMaxGitFolders) {
    entries_.left_out();
    return;
  }
  auto& read_once = git_folders_[folder.native()];
  if (entries_.reader().status(folder).kind != Entry::Kind::folder) return;
  const auto self =
      entries_.watch(folder.parent_path(), {folder.native()}, Role::git_folder, false, owner);
  if (self == Watched::kNoOwner) return;
  read_once.self = self;
  // Whether the configuration git reads for the repository may send it
  // to other hooks: a file not kept may.
  bool may_name_hooks = configurations_.user_may_name_hooks();
  // The configuration files that include others, and those that hold
  // settings.
  std::vector<std::pair<std::size_t, std::string_view>> including;
  std::vector<std::pair<std::size_t, std::string_view>> settings_files;
  // A worktree's folder has git read the common folder's configuration.
  std::optional<fs::path> common_config;
  for (const auto name : kGitCommandFiles) {
    const auto index = entries_.watch(folder, {folder.native(), name}, Role::file, true, self);
    if (index == Watched::kNoOwner) {
      may_name_hooks = true;
      continue;
    }
    const auto& before = entries_[index].before;
    if (before.kind == Entry::Kind::absent) continue;
    if (name != kCommonDirFile) settings_files.emplace_back(index, name);
    if (!before.kept) {
      may_name_hooks = true;
      continue;
    }
    may_name_hooks = may_name_hooks || configuration_text_may_name_hooks(before.data);
    if (name != kCommonDirFile && text_may_include(before.data))
      including.emplace_back(index, name);
    if (name == kCommonDirFile) {
      auto common = common_folder(folder, before.data);
      if (common) common_.push_back(*common);
      if (common) common_config = *common / kConfigFile;
      may_name_hooks = may_name_hooks || !common || file_may_name_hooks(*common / kConfigFile);
    }
  }
  for (const auto name : kGitCommandFolders) {
    const auto index = entries_.watch_folder(folder, folder / name, self);
    // A hook made in it while a command runs is run by the person's git.
    if (name == kHooksFolder) entries_.loaded(index);
  }
  std::vector<std::pair<std::size_t, std::vector<GitSetting>>> read;
  for (const auto& [index, name] : including) {
    auto settings = configurations_.configuration(folder / name, index, self, name == kConfigFile);
    if (settings) read.emplace_back(index, std::move(*settings));
  }
  read_once.may_name_hooks = may_name_hooks;
  read_once.own = own_settings(folder, settings_files, read);
  if (common_config) {
    auto common = read_with_includes(*common_config, read_included_settings).settings;
    read_once.own.insert(read_once.own.end(), common.begin(), common.end());
  }
  if (root) working_folder(folder, read_once, *root);
  // Submodules' folders, by name (which may hold "/"), and worktrees'.
  using Walk = Reader::Walk;
  const auto walk_below = [&](const fs::path& top, std::size_t depth, auto&& found) {
    const bool whole = entries_.reader().walk(
        {top}, {kMaxGitFolders, depth},
        [&](const fs::path& folder, std::string_view name, unsigned char type, ino_t) {
          if (type != DT_DIR) return Walk::skip;
          return found(folder / name) ? Walk::descend : Walk::skip;
        });
    if (!whole) entries_.left_out();
  };
  walk_below(folder / kModulesFolder, kMaxModuleDepth, [&](const fs::path& found) {
    const bool is_git_folder =
        entries_.reader().status(found / kHeadFile).kind == Entry::Kind::file ||
        entries_.reader().status(found / kConfigFile).kind == Entry::Kind::file;
    if (is_git_folder) git_folder(found, self, std::nullopt);
    return !is_git_folder;
  });
  walk_below(folder / kWorktreesFolder, 1, [&](const fs::path& found) {
    git_folder(found, self, std::nullopt);
    return false;
  });
}

void GitFolderBuilder::working_folder(const fs::path& folder, const GitFolderRead& read,
                                      const fs::path& root) {
  if (read.self == Watched::kNoOwner ||
      !working_folders_.insert(folder.native() + '\0' + root.native()).second) {
    return;
  }
  // Where the repository's configuration points git for hooks, as git
  // itself reads it, when a command can write there: in the working folder
  // or anywhere else in the edit folders (a relative hooksPath is taken
  // from the working folder, and `../hooks` leads out of it). One holding
  // the working folder (`.`, `..`) is no hooks manager's folder: watched
  // whole it would put back the person's work, so only the hooks git runs
  // from it by name are, present or not.
  std::vector<fs::path> hook_folders{folder / kHooksFolder};
  if (read.may_name_hooks || file_may_name_hooks(root / kGitFolderName)) {
    asked_git_ = true;
    if (auto hooks = git_hooks_folder(root); hooks && hooks != folder / kHooksFolder) {
      const auto reached = platform::resolve_existing_part(*hooks);
      hook_folders.push_back(reached);
      const bool writable = entries_.edit_folder_holding(reached) != nullptr;
      if (writable && !platform::folder_holds(reached, root)) {
        if (entries_.once(reached))
          entries_.watch_folder(reached.parent_path(), reached, read.self);
        entries_.loaded_at(reached);
      } else if (writable) {
        for (const auto name : kGitHookNames) {
          entries_.loaded(
              entries_.watched_file(reached, (reached / name).native(), EntryBuilder::kNoOwner));
        }
      }
    }
  }
  programs(root, read.own, hook_programs(root, hook_folders));
}

void GitFolderBuilder::common_folders() {
  while (!common_.empty()) {
    const auto folder = common_.back();
    common_.pop_back();
    git_folder(folder, Watched::kNoOwner, std::nullopt);
  }
}

std::vector<GitSetting> GitFolderBuilder::own_settings(
    const fs::path& folder, const std::vector<std::pair<std::size_t, std::string_view>>& files,
    const std::vector<std::pair<std::size_t, std::vector<GitSetting>>>& read) {
  std::vector<GitSetting> own;
  for (const auto& [index, name] : files) {
    const auto& before = entries_[index].before;
    if (before.kept && !configuration_text_may_start_programs(before.data)) continue;
    const auto followed =
        std::find_if(read.begin(), read.end(), [&](const auto& one) { return one.first == index; });
    std::optional<std::vector<GitSetting>> settings;
    if (followed != read.end()) {
      settings = followed->second;
    } else if (before.kept) {
      settings = read_git_settings_text(before.data);
    } else {
      // Past what the snapshot keeps: as git reads it now.
      settings = read_with_includes(folder / name, read_included_settings).settings;
    }
    if (settings) own.insert(own.end(), settings->begin(), settings->end());
  }
  return own;
}

void GitFolderBuilder::programs(const fs::path& root, const std::vector<GitSetting>& own,
                                const std::vector<GitProgram>& hooks) {
  auto programs = configurations_.person_programs();
  for (auto& program : git_programs(own)) programs.push_back(std::move(program));
  programs.insert(programs.end(), hooks.begin(), hooks.end());
  std::vector<ProgramScript> scripts;
  for (const auto& program : programs) {
    auto found = program_files(program, root, configurations_.home());
    for (const auto& file : found.files) program_file(file);
    for (const auto& folder : found.folders) program_folder(folder);
    for (const auto& first : found.python_first) python_first(first);
    scripts.insert(scripts.end(), found.scripts.begin(), found.scripts.end());
  }
  // What a script loads runs as it does: a Python script's imports from
  // its own folder (what it names there first, the modules of its
  // interpreter's besides), a node script's relative requires, what a shell
  // script sources; and what those load in turn.
  std::set<std::pair<fs::path, ScriptKind>> followed;
  std::size_t read = 0;
  while (!scripts.empty()) {
    const auto script = std::move(scripts.back());
    scripts.pop_back();
    if (!followed.insert({script.path, script.kind}).second) continue;
    const auto index = program_file(script.path);
    if (index == EntryBuilder::kNoOwner) continue;
    const auto& before = entries_[index].before;
    if (before.kind != Entry::Kind::file) continue;
    // Each name a load may take is kept; only those there are read.
    if (++read > kMaxFollowedScripts) {
      entries_.left_out();
      return;
    }
    const auto text = before.kept ? std::optional<std::string>(before.data)
                                  : read_whole(entries_[index].path, kMaxKeptBytes);
    if (!text) {
      entries_.left_out();
      continue;
    }
    const auto path = fs::path(entries_[index].path);
    if (script.kind != ScriptKind::python) {
      for (auto& load : script_loads(script.kind, path, *text, root)) {
        scripts.push_back(std::move(load));
      }
      continue;
    }
    for (const auto& module : python_imports(*text)) {
      scripts.push_back({path.parent_path() / (module + ".py"), ScriptKind::python});
      program_folder(path.parent_path() / module);
    }
  }
}

std::vector<GitProgram> GitFolderBuilder::hook_programs(const fs::path& root,
                                                        const std::vector<fs::path>& hooks) {
  auto folders = hooks;
  for (const auto name : kHookFolders) folders.push_back(root / name);
  // husky's `core.hooksPath = .husky/_` runs the person's `.husky/<hook>`.
  for (const auto& folder : hooks) {
    if (folder.filename() == "_") folders.push_back(folder.parent_path());
  }
  std::vector<GitProgram> programs;
  const auto read = [&](const fs::path& path) -> std::optional<std::string> {
    if (entries_.reader().status(path).kind != Entry::Kind::file) return std::nullopt;
    auto text = read_whole(path.native(), kMaxKeptBytes);
    if (!text) entries_.left_out();
    return text;
  };
  std::set<fs::path> seen;
  for (const auto& folder : folders) {
    if (!seen.insert(folder).second) continue;
    for (const auto name : kGitHookNames) {
      const auto path = folder / name;
      if (auto text = read(path)) programs.push_back({path.native(), std::move(*text)});
    }
  }
  for (const auto& listed : kCommandFileNames) {
    if (!listed.folder.empty()) continue;
    const auto path = root / listed.name;
    const auto text = hook_manager_list(listed.name) ? read(path) : std::nullopt;
    if (!text) continue;
    for (auto& command : hook_manager_commands(listed.name, *text)) {
      programs.push_back({path.native(), std::move(command)});
    }
  }
  return programs;
}

void GitFolderBuilder::python_first(const PythonFirst& first) {
  // Python takes a script's folder with its links resolved.
  const auto spelled = platform::spell_path(first.folder);
  const auto writable = [&](const fs::path& path) {
    return entries_.edit_folder_holding(path) != nullptr;
  };
  if (!writable(spelled.written) && !writable(spelled.resolved)) return;
  const auto names = python_names(first.interpreter, writable);
  for (const auto* form : {&spelled.written, &spelled.resolved}) {
    if (!writable(*form) || !entries_.once(form->native() + "\n" + first.interpreter)) continue;
    for (const auto& module : names.modules) {
      for (const auto& suffix : names.suffixes) program_file(*form / (module + suffix));
      // A folder without an `__init__` is a namespace's part, which a
      // module of the name anywhere else on the path wins over: only its
      // `__init__` would make it the module, until it has one.
      const auto package = *form / module;
      const bool regular =
          std::any_of(names.suffixes.begin(), names.suffixes.end(), [&](const std::string& suffix) {
            return entries_.reader().status(package / ("__init__" + suffix)).kind !=
                   Entry::Kind::absent;
          });
      if (regular) {
        program_folder(package);
        continue;
      }
      for (const auto& suffix : names.suffixes) program_file(package / ("__init__" + suffix));
    }
  }
}

std::size_t GitFolderBuilder::program_file(const fs::path& path) {
  const auto spelled = platform::spell_path(path);
  std::size_t reached = EntryBuilder::kNoOwner;
  for (const auto* form : {&spelled.written, &spelled.resolved}) {
    const auto* edit_folder = entries_.edit_folder_holding(*form);
    if (edit_folder == nullptr) continue;
    const auto index = entries_.watched_file(*edit_folder, form->native(), EntryBuilder::kNoOwner);
    entries_.loaded(index);
    if (form == &spelled.resolved) reached = index;
  }
  return reached;
}

void GitFolderBuilder::program_folder(const fs::path& path) {
  const auto spelled = platform::spell_path(path);
  for (const auto* form : {&spelled.written, &spelled.resolved}) {
    const auto* edit_folder = entries_.edit_folder_holding(*form);
    // Never the edit folder itself: that is the person's work.
    if (edit_folder == nullptr || *edit_folder == *form || !entries_.once(*form)) continue;
    entries_.loaded(entries_.watch_folder(*edit_folder, *form, EntryBuilder::kNoOwner));
  }
}

bool GitFolderBuilder::file_may_name_hooks(const fs::path& path) {
  const auto entry = entries_.reader().status(path);
  if (entry.kind == Entry::Kind::absent || entry.kind == Entry::Kind::folder) return false;
  const auto text = read_whole(path, kMaxKeptBytes);
  return !text || configuration_text_may_name_hooks(*text);
}

}  // namespace zembric::agent_reach
