#pragma once
// The files inside the edit folders that define commands this machine runs
// next (a repository's configuration and hooks, the hook managers' files,
// the project's MCP and agent settings) must not change under a relayed
// shell command. The kernel's confinement bounds folders, not single files,
// and `git commit` must write in `.git`; so these files are taken before the
// command and compared afterwards, and any changed, added or removed one is
// put back as it was.
//
// So must the files a project's trusted command names (its script): the
// agent would otherwise rewrite the person's own policy hook, or switch it
// off by changing what was trusted.
//
// git reads more than `.git/config`: a `.git` file names the folder git
// uses instead ("gitdir:"), a worktree's folder names the common one
// ("commondir"), and submodules and worktrees keep folders of their own
// under `modules/` and `worktrees/`. Each of these folders is guarded as
// `.git` is, and a `.git` that is no longer the folder (or file) it was is
// set aside whole and the repository's own put back: git then reads nothing
// the command chose.
//
// A repository's configuration may include other files, at any depth and
// wherever they lie (`include.path = ../.gitconfig`, a tracked file of the
// project), and so may the person's own: git reads them as part of it. Each
// such file inside the edit folders is guarded as the configuration is, and
// a change to any of them is judged on git's whole reading of the
// configuration. One outside them is read, not guarded: no command writes
// there, though a file it includes may lie inside.
//
// A folder holding a HEAD beside objects/, refs/ or a `commondir` is a
// repository to git whatever its name (git_shaped_at): one there before is
// guarded as `.git` is, with the common folder its `commondir` names, and
// one the command made anywhere in the edit folders loses its HEAD and
// configuration, set aside.
//
// Repositories are found at any depth in the edit folders, nearest first;
// the other command files in each edit folder, each folder directly in it
// and each repository's folder. A file too large to keep is compared by its
// status only (and reported, not put back, when it changed).
//
// The walk is bounded (kMaxGuardedFolders folders, and as many repositories
// and files as the snapshot keeps). What lies past a bound is unknown, not
// absent: a repository there would keep whatever a command planted in it.
// So a snapshot that met a bound is not complete(), and no command runs
// with the edit folders writable on it.
//
// What the walk found is kept between a chat's commands (CommandGuardMemory,
// see guard/folders.hpp, one cache of the folders' listings for the
// walk and the look-ups alike, read through one watch,
// guard/watch.hpp): before and after each command
// only the folders that changed are read again, and a guarded file whose
// status did not change is not read again. After a command the walk goes on
// past the bound, without keeping what lies there, so that a repository the
// command made behind folders it made first is found too; past that larger
// bound the person is told that it was not looked through.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_reach/git/programs.hpp"
#include "agent_reach/git/settings.hpp"
#include "agent_reach/guard/folders.hpp"
#include "agent_reach/guard/stored_entries_guard.hpp"
#include "platform/reach_paths.hpp"

namespace zembric::agent_reach {

// How many folders of the edit folders are looked through for repositories.
// A command beside a tree this large costs about what it does in a small
// repository only while the system tells of changes: each folder known by
// its status instead costs a status at every look. So the bound lies within
// the watches one chat may take (kMaxWatched), with room left for the
// guarded files and their folders; what it keeps of each folder and its
// watch (about 300 bytes) stays well within the chat's share of memory.
inline constexpr std::size_t kMaxGuardedFolders = 30000;
// After a command, how many times as many folders are looked through for
// what it made (without being kept) as the bound of those kept: about a
// million, a few seconds' reading at most.
inline constexpr std::size_t kLookedThroughAfterFactor = 33;

// The snapshot's parts (guard/snapshot.hpp): what is kept of each
// guarded path, of a configuration git reads as one, and of the edit
// folders between commands (the kept folders, the folders the guarded
// files lie in, and the files' contents).
struct SnapshotWatched;
struct SnapshotConfiguration;
struct SnapshotKept;

// What the guard keeps of one chat's edit folders between its commands;
// dropped when the chat ends. Shared by the snapshots taken with it, one
// at a time.
class CommandGuardMemory {
 public:
  CommandGuardMemory();
  // For tests: `now` and `watching` as GuardWatch takes them.
  explicit CommandGuardMemory(std::function<timespec()> now,
                              GuardWatch::Watching watching = GuardWatch::Watching::folders);
  ~CommandGuardMemory();

  // Blocking: looks through `edit_folders` from what is kept.
  GuardedFindings look(const std::vector<std::filesystem::path>& edit_folders,
                       KnownFolders::Bounds bounds);
  // How many folders the last look read again.
  std::size_t last_listed() const;

  // Runs `use` with what is kept, one snapshot at a time.
  template <class Use>
  decltype(auto) with_kept(Use&& use) {
    const std::lock_guard lock(mutex_);
    return use(*kept_);
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<SnapshotKept> kept_;
};

// What the person is told of the guard when granting a command.
std::string command_file_guard_note();

class CommandFileSnapshot {
 public:
  // `named` are the files the projects' commands name; those inside an edit
  // folder are taken too.
  // `max_folders` bounds the folders looked through. `memory` is what was
  // kept of the edit folders from the chat's earlier commands, and keeps
  // what this one finds; without it nothing outlives the snapshot.
  static CommandFileSnapshot take(const std::vector<std::filesystem::path>& edit_folders,
                                  const std::vector<std::filesystem::path>& named = {},
                                  std::size_t max_folders = kMaxGuardedFolders,
                                  std::shared_ptr<CommandGuardMemory> memory = nullptr);
  // The same snapshot where no command runs, for what a command's change
  // would meet now (a file tool's judgement); nothing puts it back. From
  // what `memory` kept while no snapshot taken with it waits for its
  // command's end (that one's put-back asks what changed since its own
  // look, and another look in between would answer for it), else afresh.
  static CommandFileSnapshot look(const std::vector<std::filesystem::path>& edit_folders,
                                  const std::vector<std::filesystem::path>& named,
                                  std::size_t max_folders,
                                  std::shared_ptr<CommandGuardMemory> memory);

  // Whether every folder of the edit folders was looked through and every
  // file found is watched.
  bool complete() const { return complete_; }
  const std::vector<std::filesystem::path>& edit_folders() const { return edit_folders_; }

  // Whether a command's change to `path` would be put back: it is a file
  // the snapshot watches (present or not: a file a configuration includes
  // before it is there), or lies in a folder it watches whole or one git
  // uses for a repository. In either of its forms.
  bool guards(const platform::SpelledPath& path) const;
  // What a command may not change in place for its whole run (the kernel
  // refuses it where it can): each file and folder guarded that is there
  // now, not the folders git itself writes in (`.git`, `modules/`), nor a
  // name not there yet, which the put-back takes away. Those inside a
  // folder kept whole are left to it.
  std::vector<std::filesystem::path> kept_in_place() const;
  // The names guarded that are not there yet (a new hook, a module that
  // would take the place of one a kept program loads), outside the folders
  // kept whole: where no read-only bind can keep them, the supervisor's
  // judge of calls by name refuses them being made.
  std::vector<std::filesystem::path> kept_not_there() const;
  // Whether one of those is a file an include names, a program git's
  // settings or hooks start, or a file or folder one loads (a module in the
  // first folder of a Python a filter starts): made while the command runs,
  // the person's git would read or run it, so even where binds keep the
  // rest, the calls by name are judged. The names every project has (a
  // model tool's settings) are not.
  bool git_loads_a_name_not_there() const;
  // Of those, the files in each repository's working folder (its top, and
  // the paths relative to it), which git may also hold in its index and
  // commits.
  std::vector<std::pair<std::filesystem::path, std::vector<std::filesystem::path>>>
  kept_in_working_folders() const;

  // The settings of each repository's own configuration (`config`,
  // `config.worktree`, with what they include) as they were before the
  // command, one repository's after another's.
  std::vector<GitSetting> repository_settings() const;

  struct SetAside {
    std::filesystem::path from;  // where the command left it
    std::filesystem::path to;    // where it now lies
    bool made = false;           // nothing was there before the command
  };
  // A repository's configuration put back, what the command had changed
  // in it, and the remotes and branches that change sent elsewhere.
  struct SettingsPutBack {
    std::filesystem::path config;
    std::vector<ChangedSetting> changes;
    // Of those, the keys whose values git may start a program from.
    std::vector<std::string> starting_keys;
    std::vector<Redirected> redirected;
    // The configuration that includes `config`, when `config` is not that
    // configuration itself.
    std::filesystem::path included_by;
  };
  struct Restored {
    std::vector<std::filesystem::path> put_back;
    std::vector<std::filesystem::path> not_put_back;  // changed, but could not be restored
    // What the command put in place of a repository's `.git` or git folder.
    std::vector<SetAside> set_aside;
    // Of those put back, the configurations whose changes git can tell.
    std::vector<SettingsPutBack> settings;
    // Edit folders the command filled with more folders than the guard
    // looks through: a repository it made there may not have been found.
    std::vector<std::filesystem::path> not_looked_through;
    // Kept files whose copy in the index or a commit it made differed.
    std::vector<StoredChange> stored;
    bool any() const {
      return !put_back.empty() || !not_put_back.empty() || !set_aside.empty() ||
             !not_looked_through.empty() || !stored.empty();
    }
    // The person must hear of it: what they asked for may be undone, or
    // their repository is not as it was.
    bool tell_person() const { return any(); }
  };
  // Compares with the files now and puts back each one that differs. A file
  // whose status did not change is not read again. What git work leaves
  // stands when git would run nothing it names: a repository's
  // configuration (as git reads it, with the files it includes) changed
  // only in settings that start no program and point no remote or branch
  // of the person's at another server (git/settings.hpp), and a `.git`
  // made where there was none that holds such settings and no hook but
  // git's own samples (what `git init` and `git clone` write). A remote
  // that is a repository on this machine stands only outside `writable`,
  // where the command could write. Blocking: git reads a changed
  // configuration.
  Restored restore(const WritableFolders& writable = std::nullopt) const;

  CommandFileSnapshot();
  CommandFileSnapshot(CommandFileSnapshot&&) noexcept;
  CommandFileSnapshot& operator=(CommandFileSnapshot&&) noexcept;
  ~CommandFileSnapshot();

 private:
  // kept_in_place's places, or with `not_there` kept_not_there's.
  std::vector<std::filesystem::path> kept_places(bool not_there) const;
  void build(SnapshotKept& kept, const std::vector<std::filesystem::path>& edit_folders,
             const std::vector<std::filesystem::path>& named);
  bool reuse(SnapshotKept& kept, GuardedFindings& found,
             const std::vector<std::filesystem::path>& named);
  // The passes of restore(), in guard/put_back.cpp.
  class PutBack;
  Restored restore(SnapshotKept& kept, const WritableFolders& writable) const;
  void set_aside_made_git_folders(Restored& restored, SnapshotKept& kept,
                                  const WritableFolders& writable) const;

  // Starts one on `edit_folders`, before it is built.
  static CommandFileSnapshot started(const std::vector<std::filesystem::path>& edit_folders,
                                     std::size_t max_folders);

  std::shared_ptr<CommandGuardMemory> memory_;
  // Its command's put-back is still to come (see look()).
  bool awaits_put_back_ = false;
  std::size_t max_folders_ = kMaxGuardedFolders;
  std::vector<std::filesystem::path> edit_folders_;
  std::vector<SnapshotWatched> watched_;
  // The folders other than `.git` that git took for repositories before.
  std::vector<std::string> git_shaped_;
  // The configurations that include other files.
  std::vector<SnapshotConfiguration> configurations_;
  // When the files' contents were read: one whose status still says so is
  // not read again at the next command.
  timespec taken_{};
  bool complete_ = true;
  // What it was built from, for the next snapshot to judge whether it is
  // the same: the files named, what the walk found, which listings it was
  // answered from, whether the user's configuration was read.
  std::vector<std::filesystem::path> named_;
  GuardedFindings found_;
  std::uint64_t generation_ = 0;
  bool read_user_configuration_ = false;
  std::optional<std::vector<GitProgram>> person_programs_;
  // Every path was answered from the known listings: while none of them
  // changed, what is absent and which folders are there stand too.
  bool all_known_ = false;
  // It depends only on those and on the files' statuses.
  bool reusable_ = false;
};

// What was put back, set aside and not put back, for the agent's answer.
std::string restored_text(const CommandFileSnapshot::Restored& restored);
// What the person is told when a command did not run because the edit
// folders are more than the guard watches.
std::string unwatched_notice(const std::vector<std::filesystem::path>& edit_folders);
// What the person is told when the command left their files not as they
// were (see Restored::tell_person); `made_by` names what changed them.
std::string restored_notice(const CommandFileSnapshot::Restored& restored,
                            std::string_view made_by = "The agent's command");

}  // namespace zembric::agent_reach
