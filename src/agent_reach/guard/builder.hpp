#pragma once
// How a snapshot is taken afresh, by subject: the entries it watches (each
// path once, within the bounds of entries and kept bytes), the
// configurations git reads as one with the files they include, and the
// folders git uses for each repository with what sends git elsewhere.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent_reach/git/programs.hpp"
#include "agent_reach/guard/snapshot.hpp"

namespace zembric::agent_reach {

// The entries of one snapshot, written over those an earlier one left.
class EntryBuilder {
 public:
  static constexpr std::size_t kNoOwner = Watched::kNoOwner;

  // `edit_folders` as they are (existing, resolved).
  EntryBuilder(std::vector<Watched>& watched, Reader& reader,
               const std::vector<std::filesystem::path>& edit_folders)
      : watched_(watched), reader_(reader), edit_folders_(edit_folders) {}

  // The path made of `parts`, each in the one before: its entry's index,
  // kNoOwner past the bound.
  std::size_t watch(const std::filesystem::path& root,
                    std::initializer_list<std::string_view> parts, Role role, bool keep,
                    std::size_t owner);
  // The file `path` (whole), once: its entry.
  std::size_t watched_file(const std::filesystem::path& root, std::string_view path,
                           std::size_t owner);
  // The file made of `parts`, once.
  void file(const std::filesystem::path& root, std::initializer_list<std::string_view> parts);
  // The folder `path`, once, and every file below it.
  void folder(const std::filesystem::path& root, const std::filesystem::path& path) {
    if (once(path)) watch_folder(root, path, kNoOwner);
  }
  // The folder and every file below it, as files of `owner`; a sample hook
  // never runs, so its contents are not kept.
  // Its entry's index, kNoOwner past the bound.
  std::size_t watch_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                           std::size_t owner);
  // The files and hooks folders the table names, present or not, in a
  // project's folder: one added there is taken away.
  void command_files(const std::filesystem::path& root);

  // Whether `path` is asked after the first time.
  bool once(const std::filesystem::path& path) { return entries_.insert(path.native()).second; }
  // The edit folder `path` lies in; null when none.
  const std::filesystem::path* edit_folder_holding(const std::filesystem::path& path) const;

  const Watched& operator[](std::size_t index) const { return watched_[index]; }
  // Marks the entry `index` (kNoOwner: none) as git's to load.
  void loaded(std::size_t index) {
    if (index != kNoOwner) watched_[index].loaded = true;
  }
  // The same, for each entry watched at `path`: one watched before it was
  // known to be git's (a hooks folder of the usual names).
  void loaded_at(const std::filesystem::path& path) {
    for (std::size_t i = 0; i < used_; ++i) {
      if (watched_[i].path == path.native()) watched_[i].loaded = true;
    }
  }
  Reader& reader() { return reader_; }
  // Something found was left out for a bound.
  void left_out() { complete_ = false; }
  // Whether every file found was watched: none left out for a bound.
  bool complete() const { return complete_; }
  // Drops the entries of an earlier snapshot not written over.
  void finish() { watched_.resize(used_); }

 private:
  // Each entry below `folder`, to kMaxFolderDepth levels below the first;
  // false when some could not be.
  bool watch_below(const std::filesystem::path& root, const std::filesystem::path& folder,
                   std::size_t owner, int depth);
  // The next entry, written over one an earlier snapshot left, so that the
  // paths' text is written where it was, not made again.
  Watched& next(const std::filesystem::path& root, std::initializer_list<std::string_view> parts,
                Role role, std::size_t owner);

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
  const std::vector<std::filesystem::path>& edit_folders_;
  // What the files' contents kept may take in all.
  static constexpr std::size_t kMaxTotalKept = 16 << 20;
  std::size_t budget_ = kMaxTotalKept;
  // By their text: comparing paths part by part costs more than the walk.
  std::unordered_set<std::string> entries_;
  std::unordered_set<std::size_t, ByPath, ByPath> files_{0, ByPath{&watched_}, ByPath{&watched_}};
  std::string path_;
  bool complete_ = true;
};

// The configurations git reads with the files they include.
class ConfigurationBuilder {
 public:
  explicit ConfigurationBuilder(EntryBuilder& entries) : entries_(entries) {}

  // The configuration file `file` (its entry, when watched, is `entry`) and
  // the files it includes, at any depth: those in the edit folders are
  // watched, those in the git folder `owner` as its files, and what git
  // read before the command is kept to judge a change by, and given back.
  std::optional<std::vector<GitSetting>> configuration(const std::filesystem::path& file,
                                                       std::size_t entry, std::size_t owner,
                                                       bool repository);
  // The person's configuration, which git reads for every repository:
  // where a file of it lies in the edit folders (a dotfiles manager links
  // ~/.gitconfig to a visible file), and what it includes.
  void person_configurations();

  // Whether the user's and the system's configuration may send git to
  // other hooks: read once for the snapshot.
  bool user_may_name_hooks();

  // The programs the person's configuration starts for every repository,
  // and the home their command lines are read with: read once for the
  // snapshot.
  const std::vector<GitProgram>& person_programs();
  const std::filesystem::path& home();
  // Whether person_programs() was read.
  bool read_person_programs() const { return person_programs_.has_value(); }

  // The configurations that include other files.
  std::vector<Configuration> take() { return std::move(configurations_); }
  bool read_user_configuration() const { return user_may_name_hooks_.has_value(); }
  // Whether what was read depends only on the files watched: no
  // configuration file outside them was read, and the user's configuration
  // names no hooks folder.
  bool depends_on_watched_only() const {
    return !read_outside_ && !(user_may_name_hooks_ && *user_may_name_hooks_);
  }

 private:
  EntryBuilder& entries_;
  std::vector<Configuration> configurations_;
  std::optional<bool> user_may_name_hooks_;
  std::optional<std::vector<GitProgram>> person_programs_;
  std::optional<std::filesystem::path> home_;
  // A file read for a configuration lies outside the edit folders.
  bool read_outside_ = false;
};

// The folders git uses for each repository: their configuration, their
// hooks and where else the configuration sends git for hooks, and the
// folders of its submodules, worktrees and common folder.
class GitFolderBuilder {
 public:
  GitFolderBuilder(EntryBuilder& entries, ConfigurationBuilder& configurations)
      : entries_(entries), configurations_(configurations) {}

  // A repository's `.git`, present or not, and the folders git uses for it.
  void repository(const std::filesystem::path& dot_git);
  // A folder git reads a repository's configuration and hooks from; `root`
  // is its working folder when known. Met again with another working folder
  // (a submodule's folder met first through the superproject's `modules/`,
  // a worktree's through `worktrees/`), that one is kept too.
  void git_folder(const std::filesystem::path& folder, std::size_t owner,
                  std::optional<std::filesystem::path> root);
  // The common folders worktrees' folders name, once all else is watched.
  void common_folders();

  // Whether git was asked where a repository's hooks are.
  bool asked_git() const { return asked_git_; }

 private:
  // What a git folder's own configuration says of each of its working
  // folders: read once, when the folder is first met.
  struct GitFolderRead {
    std::size_t self = Watched::kNoOwner;
    bool may_name_hooks = false;
    std::vector<GitSetting> own;
  };
  // The hooks and programs git runs in the working folder `root` of the git
  // folder `folder`, once for each.
  void working_folder(const std::filesystem::path& folder, const GitFolderRead& read,
                      const std::filesystem::path& root);
  // What the programs git starts for the repository whose working folder
  // is `root` (from the person's configuration and `own`, the
  // repository's, and its `hooks`) run and load in the edit folders,
  // present or not: watched as its hooks are.
  void programs(const std::filesystem::path& root, const std::vector<GitSetting>& own,
                const std::vector<GitProgram>& hooks);
  // The files in a folder a Python puts first that take the place of a
  // module its interpreter loads from elsewhere, present or not.
  void python_first(const PythonFirst& first);
  // The hooks git runs for the repository whose git folder is `folder`
  // and working folder `root`, read as command lines: those in its hooks
  // folders (`hooks`), the usual hooks managers' folders and their lists.
  std::vector<GitProgram> hook_programs(const std::filesystem::path& root,
                                        const std::vector<std::filesystem::path>& hooks);
  // A file or folder a program runs or loads, as git names it and as its
  // links resolve, where a command can write it: the file's entry as
  // resolved (kNoOwner when none).
  std::size_t program_file(const std::filesystem::path& path);
  void program_folder(const std::filesystem::path& path);
  // The settings of the repository's own configuration files in `folder`
  // (entries `files`, `read` those whose includes were followed).
  std::vector<GitSetting> own_settings(
      const std::filesystem::path& folder,
      const std::vector<std::pair<std::size_t, std::string_view>>& files,
      const std::vector<std::pair<std::size_t, std::vector<GitSetting>>>& read);

  // Whether a file git reads for a repository may send it to other hooks.
  // It is one of the files watched, or not known to the snapshot.
  bool file_may_name_hooks(const std::filesystem::path& path);

  EntryBuilder& entries_;
  ConfigurationBuilder& configurations_;
  std::unordered_map<std::string, GitFolderRead> git_folders_;
  // Each git folder with each working folder, joined by a NUL.
  std::unordered_set<std::string> working_folders_;
  std::vector<std::filesystem::path> common_;
  bool asked_git_ = false;
};

}  // namespace zembric::agent_reach
