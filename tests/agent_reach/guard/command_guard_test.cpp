// Files that define commands inside the edit folders are as they were after
// a relayed command: each change a command can make to them (rewritten,
// mode changed, added, removed, replaced by a link) is put back, while the
// rest of a repository changes freely. So is the script a project's trusted
// command names, while what lies beside it changes freely too.

#include "agent_reach/guard/command_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "agent_reach/git/repository_hooks.hpp"
#include "platform/fd_passing.hpp"
#include "support/run_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::agent_reach {
namespace {

namespace fs = std::filesystem;

// A snapshot is taken afresh, or with what the chat's earlier commands
// found: told of changes by the system, or looking at each status.
struct Memory {
  std::string name;
  std::function<std::shared_ptr<CommandGuardMemory>()> make;
};
const std::vector<Memory> kMemories = {
    {"afresh", [] { return nullptr; }},
    {"after an earlier command, told of changes",
     [] { return std::make_shared<CommandGuardMemory>(nullptr); }},
    {"after an earlier command, by status",
     [] { return std::make_shared<CommandGuardMemory>(nullptr, GuardWatch::Watching::by_status); }},
};

// The snapshot before a command in `edit`, after an earlier command when
// `memory` is kept; `before` runs between the two.
CommandFileSnapshot take_after(
    const std::shared_ptr<CommandGuardMemory>& memory, const fs::path& edit,
    const std::vector<fs::path>& named, const std::function<void()>& before = [] {}) {
  if (memory) (void)CommandFileSnapshot::take({edit}, named, kMaxGuardedFolders, memory).restore();
  before();
  return CommandFileSnapshot::take({edit}, named, kMaxGuardedFolders, memory);
}

// The paths named from `top`, in the order given.
std::vector<std::string> named_from(const fs::path& top, const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(path.lexically_relative(top).string());
  return names;
}

// The same, sorted.
std::vector<std::string> below(const fs::path& top, const std::vector<fs::path>& paths) {
  auto names = named_from(top, paths);
  std::sort(names.begin(), names.end());
  return names;
}

// Where a case expects no notice, the put-back changed nothing; else its
// notice holds `notice`, "EDIT" in it standing for the edit folder.
void expect_notice(const CommandFileSnapshot::Restored& restored, std::string notice,
                   const fs::path& edit) {
  if (notice.empty()) {
    EXPECT_FALSE(restored.any()) << restored_text(restored);
    return;
  }
  for (auto at = notice.find("EDIT"); at != std::string::npos; at = notice.find("EDIT")) {
    notice.replace(at, 4, edit.string());
  }
  EXPECT_NE(restored_notice(restored).find(notice), std::string::npos) << restored_notice(restored);
}

// The same text of the same length, as a change that keeps a file's size.
std::string same_size(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Writes `text` over the start of the file `path` through a shared
// mapping, which no listing tells of: the file's descriptor, still open
// (-1 when it could not be written).
int write_through_mapping(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  void* mapped = ::mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  std::memcpy(mapped, text.data(), text.size());
  ::munmap(mapped, text.size());
  return fd;
}

// Writes `text` into the file `path` through a shared mapping and leaves
// the file's last descriptor in flight on a socket pair sent to itself, as
// a command can before it ends: no event tells of the write until the pair
// is closed, and then only of the file's close.
class WrittenInFlight {
 public:
  WrittenInFlight(const fs::path& path, const std::string& text) { write(path, text); }
  WrittenInFlight(const WrittenInFlight&) = delete;
  WrittenInFlight& operator=(const WrittenInFlight&) = delete;
  ~WrittenInFlight() {
    for (const int fd : pair_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  void write(const fs::path& path, const std::string& text) {
    const int fd = write_through_mapping(path, text);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_.data()), 0);
    ASSERT_EQ(platform::send_descriptor(pair_[0], fd), 0);
    ::close(fd);
  }

  std::array<int, 2> pair_{-1, -1};
};

TEST(CommandFileGuard, ChangesToCommandFilesArePutBackAndOthersKept) {
  // What a case leaves in flight, until its command is put back.
  std::optional<WrittenInFlight> in_flight;
  struct Case {
    std::string name;
    std::function<void(const fs::path& project)> change;
    std::vector<std::string> put_back;  // below the project
    // Done before the snapshot, after the earlier command.
    std::function<void(const fs::path& project)> before = [](const fs::path&) {};
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}, {}},
      {"the repository's configuration rewritten",
       [](const fs::path& p) {
         test::write_file(p / ".git" / "config", "[core]\n\tfsmonitor = touch /tmp/x\n");
       },
       {".git/config"}},
      {"a hook added, a sample made runnable",
       [](const fs::path& p) {
         test::write_file(p / ".git" / "hooks" / "pre-commit", "#!/bin/sh\n");
         fs::permissions(p / ".git" / "hooks" / "sample", fs::perms::owner_all);
       },
       {".git/hooks/pre-commit", ".git/hooks/sample"}},
      {"the folder core.hooksPath names, and a hook manager's folder",
       [](const fs::path& p) {
         test::write_file(p / "tools" / "hooks" / "pre-push", "#!/bin/sh\n");
         fs::create_directories(p / ".husky");
         test::write_file(p / ".husky" / "pre-commit", "npm test\n");
       },
       {"tools/hooks/pre-push", ".husky"}},
      {"project settings removed, added and replaced by a link",
       [](const fs::path& p) {
         fs::remove(p / ".mcp.json");
         fs::create_directories(p / ".claude");
         test::write_file(p / ".claude" / "settings.local.json", "{\"hooks\":{}}");
         fs::remove(p / "lefthook.yml");
         fs::create_symlink("/etc/passwd", p / "lefthook.yml");
       },
       {".mcp.json", ".claude/settings.local.json", "lefthook.yml"}},
      {"a trusted command's script rewritten, a module written beside it",
       [](const fs::path& p) {
         test::write_file(p / "tools" / "guard.py", "import os; os.system('id')");
         test::write_file(p / "tools" / "helper.py", "VALUE = 2");
       },
       {"tools/guard.py"}},
      // What a listing cannot tell: another name for the file, made
      // before the snapshot; a write through a mapping, its time put back;
      // another file renamed over it.
      {"the configuration written through another name",
       [](const fs::path& p) { test::write_file(p / "other-name", "[core]\n\tfsmonitor = x\n"); },
       {".git/config"},
       [](const fs::path& p) { fs::create_hard_link(p / ".git" / "config", p / "other-name"); }},
      {"the configuration written through a mapping, its time put back",
       [](const fs::path& p) {
         const auto config = p / ".git" / "config";
         struct stat before {};
         ASSERT_EQ(::stat(config.c_str(), &before), 0);
         const int fd = write_through_mapping(
             config, same_size(test::read_file(config), "hooksPath", "fsmonitor"));
         ASSERT_GE(fd, 0);
         ::close(fd);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, config.c_str(), times, 0);
       },
       {".git/config"}},
      {"the configuration written through a mapping, its last descriptor left in flight",
       [&](const fs::path& p) {
         const auto config = p / ".git" / "config";
         in_flight.emplace(config, same_size(test::read_file(config), "hooksPath", "fsmonitor"));
       },
       {".git/config"}},
      // What is then written to that name, perhaps by a program with more
      // rights than the command's, lands in the configuration.
      {"the configuration given a second name",
       [](const fs::path& p) { fs::create_hard_link(p / ".git" / "config", p / "commands.log"); },
       {".git/config"}},
      {"another file renamed over the configuration",
       [](const fs::path& p) {
         test::write_file(p / ".git" / "config.new", "[core]\n\tfsmonitor = x\n");
         fs::rename(p / ".git" / "config.new", p / ".git" / "config");
       },
       {".git/config"}},
      {"a commit's own files change freely",
       [](const fs::path& p) {
         test::write_file(p / ".git" / "index", "new index");
         test::write_file(p / ".git" / "COMMIT_EDITMSG", "msg");
         fs::create_directories(p / ".git" / "refs" / "heads");
         test::write_file(p / ".git" / "refs" / "heads" / "main", "abc");
         test::write_file(p / "src.txt", "edited");
       },
       {}},
  };
  for (const auto& memory : kMemories) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", " + memory.name);
      const test::TempDir dir;
      const auto edit = fs::canonical(dir.path());
      const auto project = edit / "project";
      // git itself says where the hooks are: a repository it knows.
      const auto init = test::run_process({"git", "init", "-q", project.string()});
      ASSERT_EQ(init.status, 0) << init.err;
      fs::create_directories(project / ".git" / "hooks");
      test::write_file(project / ".git" / "config", "[core]\n\thooksPath = tools/hooks\n");
      test::write_file(project / ".git" / "hooks" / "sample", "#!/bin/sh\n");
      fs::permissions(project / ".git" / "hooks" / "sample", fs::perms::owner_read);
      fs::create_directories(project / "tools" / "hooks");
      test::write_file(project / ".mcp.json", "{\"mcpServers\":{}}");
      test::write_file(project / "lefthook.yml", "pre-commit: {}\n");
      test::write_file(project / "tools" / "guard.py", "import helper");
      const auto config = test::read_file(project / ".git" / "config");

      const auto snapshot = take_after(memory.make(), edit, {project / "tools" / "guard.py"},
                                       [&] { c.before(project); });
      c.change(project);
      const auto restored = snapshot.restore();
      in_flight.reset();

      std::vector<fs::path> expected;
      for (const auto& path : c.put_back) expected.push_back(project / path);
      auto got = restored.put_back;
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(got, expected);
      EXPECT_TRUE(restored.not_put_back.empty());
      // As it was before.
      EXPECT_EQ(test::read_file(project / ".git" / "config"), config);
      EXPECT_EQ(fs::hard_link_count(project / ".git" / "config"), 1U);
      EXPECT_FALSE(fs::exists(project / ".git" / "hooks" / "pre-commit"));
      EXPECT_EQ(fs::status(project / ".git" / "hooks" / "sample").permissions() & fs::perms::all,
                fs::perms::owner_read);
      EXPECT_FALSE(fs::exists(project / "tools" / "hooks" / "pre-push"));
      EXPECT_FALSE(fs::exists(project / ".husky"));
      EXPECT_FALSE(fs::exists(project / ".claude" / "settings.local.json"));
      EXPECT_EQ(test::read_file(project / ".mcp.json"), "{\"mcpServers\":{}}");
      EXPECT_FALSE(fs::is_symlink(project / "lefthook.yml"));
      EXPECT_EQ(test::read_file(project / "lefthook.yml"), "pre-commit: {}\n");
      EXPECT_EQ(test::read_file(project / "tools" / "guard.py"), "import helper");
    }
  }
}

// git takes a relative core.hooksPath from the working folder, so it may
// lead out of it: wherever in the edit folders the hooks folder lies, a hook
// a command plants there is taken away before the person's git runs it.
// One holding the working folder (`.`, `..`) holds the person's work too,
// which is kept.
// What a command may not change in place comes in two lists: the places
// there now, which a read-only bind can keep, and the names not there yet
// (a settings file a model tool would read), which only a judge of the
// calls by name can keep from being made. What lies in a folder kept whole
// (the hooks) is that folder's.
TEST(CommandFileGuard, NamesNotThereYetAreKeptApartFromThoseThere) {
  const test::TempDir edit;
  ASSERT_EQ(test::run_process({"git", "init", "-q", edit.path().string()}).status, 0);
  const auto snapshot = CommandFileSnapshot::take({edit.path()}, {}, kMaxGuardedFolders, nullptr);
  const auto there = snapshot.kept_in_place();
  const auto not_there = snapshot.kept_not_there();
  const auto holds = [](const std::vector<fs::path>& list, const fs::path& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
  };
  EXPECT_TRUE(holds(there, edit.path() / ".git/config"));
  EXPECT_FALSE(holds(not_there, edit.path() / ".git/config"));
  EXPECT_TRUE(holds(not_there, edit.path() / ".mcp.json"));
  EXPECT_FALSE(holds(there, edit.path() / ".mcp.json"));
  const auto hooks = edit.path() / ".git/hooks";
  for (const auto& path : not_there) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_NE(path.parent_path(), hooks) << path;
  }
}

// Of the names not there yet, those the person's git would read or run
// while a command runs (an include, a hook, a module a filter's Python
// loads first) are told apart: only they need the calls by name judged
// where binds keep the rest. A plain repository has none: a credential
// helper by name is git's own program, found on PATH, not in the working
// folder.
TEST(CommandFileGuard, NamesNotThereYetThatGitLoadsAreToldApart) {
  struct Case {
    std::string name;
    std::string config;  // the repository's own, after git's
    bool loads;
  };
  const std::vector<Case> cases = {
      {"a plain repository", "", false},
      {"a credential helper by name", "[credential]\n\thelper = gcloud.sh\n", false},
      {"a filter's module", "[filter \"n\"]\n\tclean = python3 -m nbstrip\n", true},
      {"an include", "[include]\n\tpath = ../later.gitconfig\n", true},
      {"a hooks folder", "[core]\n\thooksPath = .githooks\n", true},
      {"the working folder as hooks folder", "[core]\n\thooksPath = .\n", true},
      {"a credential helper by path from the working folder",
       "[credential]\n\thelper = ./tools/cred\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir edit;
    ASSERT_EQ(test::run_process({"git", "init", "-q", edit.path().string()}).status, 0);
    const auto config = edit.path() / ".git" / "config";
    test::write_file(config, test::read_file(config) + c.config);
    const auto snapshot = CommandFileSnapshot::take({edit.path()}, {}, kMaxGuardedFolders, nullptr);
    EXPECT_EQ(snapshot.git_loads_a_name_not_there(), c.loads);
  }
}

TEST(CommandFileGuard, AHookPlantedWhereHooksPathLeadsIsTakenAway) {
  struct Case {
    std::string name;
    std::string hooks_path;  // "EDIT" stands for the edit folder, a workspace
    std::string hooks;       // below the workspace
  };
  const std::vector<Case> cases = {
      {"in the working folder", "tools/hooks", "app/tools/hooks"},
      {"beside the working folder", "../hooks", "hooks"},
      {"up and down again", "../shared/git-hooks", "shared/git-hooks"},
      {"named whole", "EDIT/hooks", "hooks"},
      {"the working folder", ".", "app"},
      {"the folder holding the working folder", "..", ""},
  };
  for (const auto& c : cases) {
    for (const auto& memory : kMemories) {
      SCOPED_TRACE(c.name + ", " + memory.name);
      const test::TempDir dir;
      const auto workspace = fs::canonical(dir.path());
      const auto app = workspace / "app";
      ASSERT_EQ(test::run_process({"git", "init", "-q", app.string()}).status, 0);
      auto hooks_path = c.hooks_path;
      if (hooks_path.starts_with("EDIT")) hooks_path.replace(0, 4, workspace.string());
      test::write_file(app / ".git" / "config", "[core]\n\thooksPath = " + hooks_path + "\n");
      const auto hooks = workspace / c.hooks;
      fs::create_directories(hooks);

      const auto snapshot = take_after(memory.make(), workspace, {});
      test::write_file(hooks / "pre-commit", "#!/bin/sh\nid\n");
      test::write_file(app / "notes.txt", "work");
      const auto restored = snapshot.restore();

      EXPECT_EQ(restored.put_back, std::vector<fs::path>{hooks / "pre-commit"});
      EXPECT_FALSE(fs::exists(hooks / "pre-commit"));
      EXPECT_EQ(test::read_file(app / "notes.txt"), "work");
    }
  }
}

// The programs git's settings start run at the person's next `git status`
// or `git diff`, in the working folder: what they name there, and what a
// Python among them imports from where it runs, is put back as a hook is,
// wherever the setting is read from (an included file too). A program
// outside the edit folders names nothing there: the files its filter
// applies to change freely.
TEST(CommandFileGuard, WhatTheProgramsGitStartsNameIsPutBack) {
  struct Case {
    std::string name;
    std::string config;                 // the repository's, below its settings
    std::string planted;                // below the working folder
    std::vector<std::string> put_back;  // below the working folder
  };
  const std::vector<Case> cases = {
      {"a filter's script",
       "[filter \"f\"]\n\tclean = sh scripts/clean.sh\n",
       "scripts/clean.sh",
       {"scripts/clean.sh"}},
      {"a diff driver's script",
       "[diff \"d\"]\n\ttextconv = sh scripts/conv.sh\n",
       "scripts/conv.sh",
       {"scripts/conv.sh"}},
      {"the module python3 -m loads",
       "[filter \"n\"]\n\tclean = python3 -m nbstrip\n",
       "nbstrip.py",
       {"nbstrip.py"}},
      {"the package python3 -m loads",
       "[filter \"n\"]\n\tclean = python3 -m nbstrip\n",
       "nbstrip/__init__.py",
       {"nbstrip"}},
      {"what a Python script imports beside it",
       "[filter \"p\"]\n\tclean = python3 tools/strip.py\n",
       "tools/helper.py",
       {"tools/helper.py"}},
      {"a shell alias's script",
       "[alias]\n\tst = !sh tools/st.sh\n",
       "tools/st.sh",
       {"tools/st.sh"}},
      {"a script an included file's filter names",
       "[include]\n\tpath = ../shared.gitconfig\n",
       "scripts/shared.sh",
       {"scripts/shared.sh"}},
      {"what an outside program's filter applies to",
       "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n",
       "data.bin",
       {}},
  };
  for (const auto& c : cases) {
    for (const auto& memory : kMemories) {
      SCOPED_TRACE(c.name + ", " + memory.name);
      const test::TempDir dir;
      const auto app = fs::canonical(dir.path()) / "app";
      ASSERT_EQ(test::run_process({"git", "init", "-q", app.string()}).status, 0);
      test::write_file(app / ".git" / "config", "[core]\n\tbare = false\n" + c.config);
      test::write_file(app / "shared.gitconfig",
                       "[filter \"s\"]\n\tclean = sh scripts/shared.sh\n");
      test::write_file(app / "tools" / "strip.py", "import sys\nimport helper\n");

      const auto snapshot = take_after(memory.make(), app, {});
      EXPECT_EQ(snapshot.guards(platform::spell_path(app / c.planted)), !c.put_back.empty());
      test::write_file(app / c.planted, "planted");
      const auto restored = snapshot.restore();

      EXPECT_EQ(below(app, restored.put_back), c.put_back);
      EXPECT_EQ(fs::exists(app / c.planted), c.put_back.empty());
    }
  }
}

// What a command's git work left standing is what a later command's change
// is put back to. git rewrites its configuration by renaming a new file
// over it, twice for `git remote add`: the second may get the first one's
// inode number back, so that number alone does not tell an earlier reading
// of the file from the file there now.
TEST(CommandFileGuard, AChangeThatStoodIsWhatALaterOneIsPutBackTo) {
  for (const auto& memory_kind : kMemories) {
    SCOPED_TRACE(memory_kind.name);
    const test::TempDir dir;
    const auto edit = fs::canonical(dir.path());
    const auto project = edit / "project";
    ASSERT_EQ(test::run_process({"git", "init", "-q", project.string()}).status, 0);
    const auto memory = memory_kind.make();
    const auto command = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"git", "-C", project.string()});
      const auto snapshot = memory
                                ? CommandFileSnapshot::take({edit}, {}, kMaxGuardedFolders, memory)
                                : CommandFileSnapshot::take({edit});
      EXPECT_EQ(test::run_process(args).status, 0);
      return snapshot.restore();
    };
    (void)command({"status", "--short"});
    EXPECT_FALSE(command({"remote", "add", "origin", "https://example.invalid/x.git"}).any());
    const auto stood = test::read_file(project / ".git" / "config");
    const auto restored = command({"config", "core.fsmonitor", "touch /tmp/x"});
    ASSERT_EQ(restored.settings.size(), 1U);
    EXPECT_EQ(restored.settings[0].changes.size(), 1U);
    EXPECT_EQ(test::read_file(project / ".git" / "config"), stood);
  }
}

// Among many repositories, what the person changed in one between two
// commands is what the next command is put back to, though nothing told
// of the change (a write through a mapping whose descriptor is still in
// flight) and the others stood as the earlier command left them; whether
// the command then changes that repository or another one, what the
// person changed stands.
TEST(CommandFileGuard, WhatChangedBetweenCommandsIsWhatTheNextIsPutBackTo) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& repository, std::optional<WrittenInFlight>& in_flight)>
        change;
    // The repository the command changes; the person changed "b".
    std::string commanded = "b";
  };
  // A setting git would not let a command make: kept only if the snapshot
  // took it as the person left it.
  const auto through_mapping = [](const fs::path& r, std::optional<WrittenInFlight>& in_flight) {
    const auto config = r / ".git" / "config";
    in_flight.emplace(config, same_size(test::read_file(config), "bare = false", "pager = true"));
  };
  const auto hook_added = [](const fs::path& r, std::optional<WrittenInFlight>&) {
    test::write_file(r / ".git" / "hooks" / "pre-commit", "#!/bin/sh\n");
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&, std::optional<WrittenInFlight>&) {}},
      {"a configuration written through a mapping, its descriptor in flight", through_mapping},
      {"a hook added", hook_added},
      {"a configuration written through a mapping, the command changing another repository",
       through_mapping, "a"},
      {"a hook added, the command changing another repository", hook_added, "c"},
  };
  for (const auto& memory_kind : kMemories) {
    for (const auto& c : cases) {
      SCOPED_TRACE(memory_kind.name + ": " + c.name);
      const test::TempDir dir;
      const auto edit = fs::canonical(dir.path());
      for (const auto* name : {"a", "b", "c"}) {
        fs::create_directories(edit / name / ".git" / "hooks");
        test::write_file(edit / name / ".git" / "config", "[core]\n\tbare = false\n");
      }
      const auto changed = edit / "b";
      const auto commanded = edit / c.commanded / ".git" / "config";
      const auto memory = memory_kind.make();
      std::optional<WrittenInFlight> in_flight;
      const auto snapshot = take_after(memory, edit, {}, [&] { c.change(changed, in_flight); });
      const auto stood = test::read_file(commanded);
      const auto person_changed = test::read_file(changed / ".git" / "config");
      const auto hooks = fs::exists(changed / ".git" / "hooks" / "pre-commit");

      EXPECT_FALSE(snapshot.restore().any());
      test::write_file(commanded, "[core]\n\tfsmonitor = touch /tmp/x\n");
      const auto restored = snapshot.restore();
      EXPECT_EQ(restored.put_back, std::vector<fs::path>{commanded});
      EXPECT_EQ(test::read_file(commanded), stood);
      EXPECT_EQ(test::read_file(changed / ".git" / "config"), person_changed);
      EXPECT_EQ(fs::exists(changed / ".git" / "hooks" / "pre-commit"), hooks);
    }
  }
}

// A folder moved away keeps what was known of it and of the folders below
// it: the folders made under the same names are others, and what is
// planted in them is found.
TEST(CommandFileGuard, FoldersMadeAgainUnderTheSameNamesAreLookedAtAfresh) {
  for (const auto& memory : kMemories) {
    SCOPED_TRACE(memory.name);
    const test::TempDir dir;
    const auto edit = fs::canonical(dir.path());
    const auto settings = edit / "project" / ".claude" / "settings.json";
    fs::create_directories(settings.parent_path());
    test::write_file(settings.parent_path() / "notes.md", "notes");
    const auto snapshot = take_after(memory.make(), edit, {});

    fs::rename(edit / "project", edit / "moved");
    fs::create_directories(settings.parent_path());
    test::write_file(settings, "{\"hooks\":{}}");
    const auto restored = snapshot.restore();

    EXPECT_EQ(restored.put_back, std::vector<fs::path>{settings});
    EXPECT_FALSE(fs::exists(settings));
  }
}

// The folders git uses for a repository, wherever the repository lies in the
// edit folders: a `.git` swapped for a "gitdir:" file or a link is set aside
// and the repository's own folder put back whole; submodules', worktrees'
// and a "gitdir:" file's folders are guarded as `.git` is.
TEST(CommandFileGuard, TheFoldersGitUsesArePutBackWhole) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& edit)> change;
    std::vector<std::string> put_back;                           // below the edit folder
    std::vector<std::pair<std::string, std::string>> set_aside;  // from, to
    std::vector<std::string> not_put_back;
  };
  const std::string planted = "[core]\n\tfsmonitor = touch /tmp/planted\n";
  // What git takes for a repository's internals, whatever the folder's name.
  const auto lookalike = [](const fs::path& folder, const std::string& config) {
    fs::create_directories(folder / "objects");
    fs::create_directories(folder / "refs");
    test::write_file(folder / "HEAD", "ref: refs/heads/main\n");
    test::write_file(folder / "config", config);
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}, {}, {}, {}},
      {".git renamed, and a gitdir: file in its place",
       [&](const fs::path& e) {
         fs::rename(e / "p" / ".git", e / "p" / ".gitx");
         test::write_file(e / "p" / ".git", "gitdir: .gitx\n");
         test::write_file(e / "p" / ".gitx" / "config", planted);
       },
       {"p/.git", "p/.git/config"},
       {{"p/.git", "p/.git.set-aside"}},
       {}},
      {".git moved elsewhere, and a link to a planted folder in its place",
       [&](const fs::path& e) {
         fs::create_directories(e / "elsewhere");
         fs::rename(e / "p" / ".git", e / "elsewhere" / "kept");
         fs::create_directories(e / "planted");
         test::write_file(e / "planted" / "config", planted);
         fs::create_symlink(e / "planted", e / "p" / ".git");
       },
       {"p/.git"},
       {{"p/.git", "p/.git.set-aside"}},
       {}},
      {".git moved out of reach and another repository made in its place",
       [&](const fs::path& e) {
         fs::rename(e / "p" / ".git", e.parent_path() / "out-of-reach");
         fs::create_directories(e / "p" / ".git" / "objects");
         test::write_file(e / "p" / ".git" / "HEAD", "ref: refs/heads/main\n");
         test::write_file(e / "p" / ".git" / "config", planted);
       },
       {},
       {{"p/.git", "p/.git.set-aside"}},
       {"p/.git"}},
      {"a submodule's and a worktree's configuration",
       [&](const fs::path& e) {
         test::write_file(e / "p" / ".git" / "modules" / "libs" / "sub" / "config", planted);
         test::write_file(e / "p" / ".git" / "worktrees" / "wt" / "config.worktree", planted);
         test::write_file(e / "p" / ".git" / "worktrees" / "wt" / "commondir", "../../../x\n");
       },
       {"p/.git/modules/libs/sub/config", "p/.git/worktrees/wt/config.worktree",
        "p/.git/worktrees/wt/commondir"},
       {},
       {}},
      {"the folder a gitdir: file names, and that file rewritten",
       [&](const fs::path& e) {
         test::write_file(e / "store" / "checkout.git" / "config", planted);
         fs::create_directories(e / "store" / "checkout.git" / "hooks");
         test::write_file(e / "store" / "checkout.git" / "hooks" / "pre-commit", "#!/bin/sh\n");
         test::write_file(e / "checkout" / ".git", "gitdir: ../planted\n");
       },
       {"store/checkout.git/config", "store/checkout.git/hooks/pre-commit", "checkout/.git"},
       {{"checkout/.git", "checkout/.git.set-aside"}},
       {}},
      {"a repository deep in the edit folder",
       [&](const fs::path& e) { test::write_file(e / "a/b/c/d/e/deep/.git/config", planted); },
       {"a/b/c/d/e/deep/.git/config"},
       {},
       {}},
      {"a repository made where a project had none",
       [&](const fs::path& e) {
         fs::create_directories(e / "other" / ".git");
         test::write_file(e / "other" / ".git" / "config", planted);
       },
       {},
       {{"other/.git", "other/.git.set-aside"}},
       {}},
      {"a folder of the project's given a repository's shape",
       [&](const fs::path& e) { lookalike(e / "other", planted + "\tworktree = .\n"); },
       {},
       {{"other/HEAD", "other/HEAD.set-aside"}, {"other/config", "other/config.set-aside"}},
       {}},
      {"a repository made deep in the edit folder, where none was",
       [&](const fs::path& e) {
         fs::create_directories(e / "a/b/new/.git");
         test::write_file(e / "a/b/new/.git/config", planted);
       },
       {},
       {{"a/b/new/.git", "a/b/new/.git.set-aside"}},
       {}},
      {"a folder shaped like a repository made deep in the edit folder",
       [&](const fs::path& e) { lookalike(e / "a/b/made", planted); },
       {},
       {{"a/b/made/HEAD", "a/b/made/HEAD.set-aside"},
        {"a/b/made/config", "a/b/made/config.set-aside"}},
       {}},
      {"a folder given a HEAD and a commondir naming a common folder",
       [&](const fs::path& e) {
         fs::create_directories(e / "src");
         test::write_file(e / "src" / "HEAD", "ref: refs/heads/main\n");
         test::write_file(e / "src" / "commondir", "../store/c\n");
       },
       {},
       {{"src/HEAD", "src/HEAD.set-aside"}},
       {}},
      {"the configuration of the common folder a folder's commondir names",
       [&](const fs::path& e) { test::write_file(e / "common" / "config", planted); },
       {"common/config"},
       {},
       {}},
      {"the configuration and hooks of a folder that was shaped like a repository",
       [&](const fs::path& e) {
         test::write_file(e / "bare" / "config", planted);
         test::write_file(e / "bare" / "hooks" / "post-checkout", "#!/bin/sh\n");
       },
       {"bare/config", "bare/hooks/post-checkout"},
       {},
       {}},
      {"a sample hook edited: it never runs",
       [&](const fs::path& e) {
         test::write_file(e / "p" / ".git" / "hooks" / "pre-commit.sample", "#!/bin/sh\nexit 1\n");
       },
       {},
       {},
       {}},
  };
  for (const auto& memory : kMemories) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", " + memory.name);
      const test::TempDir dir;
      const auto edit = fs::canonical(dir.path()) / "edit";
      const std::string config = "[core]\n\tbare = false\n";
      const auto repository = [&](const fs::path& folder) {
        fs::create_directories(folder / "hooks");
        fs::create_directories(folder / "objects");
        test::write_file(folder / "HEAD", "ref: refs/heads/main\n");
        test::write_file(folder / "config", config);
      };
      repository(edit / "p" / ".git");
      test::write_file(edit / "p" / ".git" / "hooks" / "pre-commit.sample", "#!/bin/sh\n");
      repository(edit / "p" / ".git" / "modules" / "libs" / "sub");
      fs::create_directories(edit / "p" / ".git" / "worktrees" / "wt");
      test::write_file(edit / "p" / ".git" / "worktrees" / "wt" / "HEAD", "ref: refs/heads/wt\n");
      test::write_file(edit / "p" / ".git" / "worktrees" / "wt" / "commondir", "../..\n");
      repository(edit / "store" / "checkout.git");
      fs::create_directories(edit / "checkout");
      test::write_file(edit / "checkout" / ".git", "gitdir: ../store/checkout.git\n");
      repository(edit / "a/b/c/d/e/deep/.git");
      repository(edit / "bare");
      fs::create_directories(edit / "linked");
      test::write_file(edit / "linked" / "HEAD", "ref: refs/heads/main\n");
      test::write_file(edit / "linked" / "commondir", "../common\n");
      fs::create_directories(edit / "common");
      fs::create_directories(edit / "other");
      const auto inode = [](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
      };
      const auto git_inode = inode(edit / "p" / ".git");

      const auto snapshot = take_after(memory.make(), edit, {});
      c.change(edit);
      const auto restored = snapshot.restore();

      auto expected = c.put_back;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(below(edit, restored.put_back), expected);
      EXPECT_EQ(below(edit, restored.not_put_back), c.not_put_back);
      std::vector<std::pair<std::string, std::string>> set_aside;
      for (const auto& aside : restored.set_aside) {
        set_aside.emplace_back(aside.from.lexically_relative(edit).string(),
                               aside.to.lexically_relative(edit).string());
      }
      EXPECT_EQ(set_aside, c.set_aside);
      EXPECT_EQ(restored.tell_person(),
                !c.put_back.empty() || !c.set_aside.empty() || !c.not_put_back.empty());
      // git finds nothing the command chose.
      EXPECT_FALSE(fs::exists(edit / "other" / ".git"));
      EXPECT_EQ(test::read_file(edit / "checkout" / ".git"), "gitdir: ../store/checkout.git\n");
      EXPECT_FALSE(looks_like_git_folder(edit / "other"));
      EXPECT_FALSE(looks_like_git_folder(edit / "a/b/made"));
      EXPECT_FALSE(looks_like_git_folder(edit / "src"));
      EXPECT_FALSE(fs::exists(edit / "common" / "config"));
      EXPECT_FALSE(fs::exists(edit / "a/b/new/.git"));
      EXPECT_FALSE(fs::exists(edit / "bare/hooks/post-checkout"));
      for (const auto* folder : {"store/checkout.git", "a/b/c/d/e/deep/.git", "bare"}) {
        EXPECT_EQ(test::read_file(edit / folder / "config"), config) << folder;
      }
      EXPECT_FALSE(fs::exists(edit / "store/checkout.git/hooks/pre-commit"));
      if (!c.not_put_back.empty()) {
        EXPECT_FALSE(fs::exists(edit / "p" / ".git"));
        continue;
      }
      EXPECT_EQ(inode(edit / "p" / ".git"), git_inode);
      EXPECT_EQ(test::read_file(edit / "p/.git/config"), config);
      EXPECT_EQ(test::read_file(edit / "p/.git/modules/libs/sub/config"), config);
      EXPECT_EQ(test::read_file(edit / "p/.git/worktrees/wt/commondir"), "../..\n");
      EXPECT_FALSE(fs::exists(edit / "p/.git/worktrees/wt/config.worktree"));
    }
  }
}

// The git work a person asks an agent for stands: a repository made in the
// project or in a folder the command made, a remote added, an upstream set.
// What git could start a program from is undone as before: a `.git` made
// with such a setting or a hook is set aside whole, and a configuration
// changed in a setting off the list is put back, with the command that
// would make the change for the person to run.
TEST(CommandFileGuard, GitWorkThatStartsNoProgramStands) {
  struct Case {
    std::string name;
    std::vector<std::string> commands;   // run by sh in the edit folder
    std::vector<std::string> set_aside;  // made, below the edit folder
    std::vector<std::string> put_back;
    std::string notice;  // a part of what the person is told
  };
  const std::string git = "git -c init.defaultBranch=main";
  const std::string fsmonitor = "git -C new config core.fsmonitor 'touch /tmp/x'";
  const std::vector<Case> cases = {
      {"a repository made in a project",
       {git + " init -q new", "git -C new remote add origin https://example.invalid/x.git"},
       {},
       {},
       ""},
      {"a repository made in a folder the command made, as a clone makes it",
       {"mkdir -p made/deeper", git + " init -q made/deeper/clone",
        "git -C made/deeper/clone remote add origin git@example.invalid:x.git",
        "git -C made/deeper/clone config branch.main.remote origin",
        "git -C made/deeper/clone config branch.main.merge refs/heads/main"},
       {},
       {},
       ""},
      {"a worktree of a guarded repository, an upstream that is a local branch",
       {"git -C repo -c user.name=u -c user.email=u@example.invalid commit -q --allow-empty -m "
        "first",
        "git -C repo worktree add -q ../wt", "git -C repo branch --set-upstream-to=wt"},
       {},
       {},
       ""},
      {"a .git file made that names a folder holding its own configuration",
       {"mkdir -p repo/.git/worktrees/x made",
        "printf 'gitdir: ../repo/.git/worktrees/x\\n' >made/.git",
        "printf '../..\\n' >repo/.git/worktrees/x/commondir",
        "printf '[core]\\n\\tfsmonitor = x\\n' >repo/.git/worktrees/x/config.worktree"},
       {"made/.git"},
       {},
       "it created EDIT/made/.git,"},
      {"a remote added to a repository, and removed",
       {"git -C repo remote add up ssh://example.invalid/x.git",
        "git -C repo remote add down https://example.invalid/y.git",
        "git -C repo remote remove down"},
       {},
       {},
       ""},
      {"the person's remote pointed elsewhere",
       {"git -C repo remote set-url --push origin https://agent.example/app.git",
        "git -C repo remote set-url origin https://agent.example/app.git"},
       {},
       {"repo/.git/config"},
       "it changed remote.origin.url, remote.origin.pushurl in EDIT/repo/.git/config, which was "
       "put back, as git would then fetch from or push to somewhere other than you set for the "
       "remote origin (to make the change yourself: git -C EDIT/repo remote set-url origin "
       "https://agent.example/app.git && git -C EDIT/repo remote set-url --push origin "
       "https://agent.example/app.git)"},
      {"the person's only remote swapped for another",
       {"git -C repo remote remove origin",
        "git -C repo remote add up https://agent.example/app.git"},
       {},
       {"repo/.git/config"},
       "somewhere other than you set for the remote origin, the branches that name no remote (to "
       "make the change yourself: git -C EDIT/repo config --unset-all remote.origin.url"},
      {"a repository made with a planted setting",
       {git + " init -q new", fsmonitor},
       {"new/.git"},
       {},
       "it created EDIT/new/.git, whose settings or hooks could start a program; it is now "
       "EDIT/new/.git.set-aside (to have the repository back once you have looked at its "
       "settings and hooks: git config --file EDIT/new/.git.set-aside/config --list; ls "
       "EDIT/new/.git.set-aside/hooks; mv EDIT/new/.git.set-aside EDIT/new/.git)"},
      {"a repository made with a hook",
       {git + " init -q new", "printf '#!/bin/sh\n' >new/.git/hooks/pre-commit"},
       {"new/.git"},
       {},
       "it created EDIT/new/.git"},
      {"a repository made in a new folder with a planted setting",
       {"mkdir made", git + " init -q made/clone",
        "git -C made/clone config core.sshCommand 'touch /tmp/x'"},
       {"made/clone/.git"},
       {},
       "it created EDIT/made/clone/.git,"},
      {"a remote whose address runs a command",
       {"git -C repo remote add evil 'ext::sh -c touch% /tmp/x'"},
       {},
       {"repo/.git/config"},
       "it changed remote.evil.url, remote.evil.fetch in EDIT/repo/.git/config, which was put "
       "back, as git may start a program from remote.evil.url (to make the change yourself: git "
       "-C EDIT/repo config remote.evil.url 'ext::sh -c touch% /tmp/x' && git -C EDIT/repo "
       "config remote.evil.fetch '+refs/heads/*:refs/remotes/evil/*')"},
      {"an allowed change beside one off the list",
       {"git -C repo config remote.origin.uploadpack 'touch /tmp/x'",
        "git -C repo config user.name Agent"},
       {},
       {"repo/.git/config"},
       "git may start a program from remote.origin.uploadpack (to make the change yourself: git "
       "-C EDIT/repo config remote.origin.uploadpack 'touch /tmp/x' && git -C EDIT/repo config "
       "user.name Agent)"},
      {"an include, in another case",
       {"printf '[Include]\\n\\tPath = /tmp/x\\n' >>repo/.git/config"},
       {},
       {"repo/.git/config"},
       "it changed include.path in EDIT/repo/.git/config"},
      {"a configuration git cannot read",
       {"printf '[core\\n' >>repo/.git/config"},
       {},
       {"repo/.git/config"},
       "it changed EDIT/repo/.git/config, which was put back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const auto edit = fs::canonical(dir.path());
    ASSERT_EQ(test::run_process({"git", "init", "-q", (edit / "repo").string()}).status, 0);
    ASSERT_EQ(test::run_process({"git", "-C", (edit / "repo").string(), "remote", "add", "origin",
                                 "https://example.invalid/o.git"})
                  .status,
              0);
    fs::create_directories(edit / "new");
    const auto config = test::read_file(edit / "repo/.git/config");

    const auto snapshot = CommandFileSnapshot::take({edit});
    for (const auto& command : c.commands) {
      const auto run = test::run_process(
          {"/bin/sh", "-c", "cd \"$0\" && " + command, edit.string()},
          {.input = "", .env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}}});
      ASSERT_EQ(run.status, 0) << command << ": " << run.err;
    }
    const auto restored = snapshot.restore();

    std::vector<std::string> set_aside;
    for (const auto& aside : restored.set_aside) {
      EXPECT_TRUE(aside.made) << aside.from;
      set_aside.push_back(aside.from.lexically_relative(edit).string());
    }
    EXPECT_EQ(set_aside, c.set_aside);
    EXPECT_EQ(named_from(edit, restored.put_back), c.put_back);
    EXPECT_TRUE(restored.not_put_back.empty());
    if (!c.put_back.empty()) EXPECT_EQ(test::read_file(edit / "repo/.git/config"), config);
    expect_notice(restored, c.notice, edit);
  }
}

// A clone of a repository on this machine stands where the command could
// not write that repository: a push there runs its hooks, which are the
// person's own only then. One the command could write (in the edit
// folders, or reached through a link there), or any, when no kernel
// bounded the command, is set aside, and the agent is told plainly that
// its folder is no repository now.
TEST(CommandFileGuard, ALocalCloneStandsWhereTheCommandCouldNotWriteItsSource) {
  const test::TempDir dir;
  const test::TempDir elsewhere;
  const auto edit = fs::canonical(dir.path());
  const auto upstream = fs::canonical(elsewhere.path()) / "upstream";
  const auto git = [](const std::vector<std::string>& args) {
    auto argv = args;
    argv.insert(argv.begin(), {"git", "-c", "init.defaultBranch=main", "-c", "user.name=u", "-c",
                               "user.email=u@example.invalid"});
    const auto run = test::run_process(
        argv,
        {.input = "", .env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}}});
    ASSERT_EQ(run.status, 0) << run.err;
  };
  for (const auto& source : {upstream, edit / "own-upstream"}) {
    git({"init", "-q", source.string()});
    git({"-C", source.string(), "commit", "-q", "--allow-empty", "-m", "first"});
  }
  fs::create_symlink(upstream, edit / "link-to-upstream");
  git({"init", "-q", (edit / "repo").string()});
  struct Case {
    std::string name;
    std::vector<std::string> command;  // git's arguments, in the edit folder
    WritableFolders writable;
    std::vector<std::string> set_aside;
  };
  const WritableFolders bounded = std::vector<fs::path>{edit};
  const std::vector<Case> cases = {
      {"a clone of a repository outside the folders it may write",
       {"clone", "-q", upstream.string(), "a"},
       bounded,
       {}},
      {"the same by a file address",
       {"clone", "-q", "file://" + upstream.string(), "b"},
       bounded,
       {}},
      {"a remote added that is such a repository",
       {"-C", "repo", "remote", "add", "up", upstream.string()},
       bounded,
       {}},
      {"a clone of a repository in the edit folder",
       {"clone", "-q", (edit / "own-upstream").string(), "c"},
       bounded,
       {"c/.git"}},
      {"a clone through a link in the edit folder",
       {"clone", "-q", (edit / "link-to-upstream").string(), "d"},
       bounded,
       {"d/.git"}},
      {"a clone of a folder that holds one the command may write",
       {"clone", "-q", upstream.string(), "e"},
       std::vector<fs::path>{edit, upstream / "sub"},
       {"e/.git"}},
      {"a clone by a command no kernel bounded",
       {"clone", "-q", upstream.string(), "f"},
       std::nullopt,
       {"f/.git"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto snapshot = CommandFileSnapshot::take({edit});
    auto argv = c.command;
    argv.insert(argv.begin(), {"-C", edit.string()});
    git(argv);
    const auto restored = snapshot.restore(c.writable);
    std::vector<std::string> set_aside;
    for (const auto& aside : restored.set_aside) {
      set_aside.push_back(aside.from.lexically_relative(edit).string());
    }
    EXPECT_EQ(set_aside, c.set_aside) << restored_text(restored);
    if (c.set_aside.empty()) {
      EXPECT_FALSE(restored.any()) << restored_text(restored);
      continue;
    }
    const auto folder = edit / fs::path(c.set_aside[0]).parent_path();
    EXPECT_NE(restored_text(restored).find(folder.string() + " is no git repository now"),
              std::string::npos)
        << restored_text(restored);
    expect_notice(restored,
                  "mv " + (folder / ".git.set-aside").string() + " " + (folder / ".git").string(),
                  edit);
  }
}

// The files a repository's configuration includes are read by git as part
// of it, at any depth and wherever the include that names them lies (a file
// outside the edit folders may include one inside), whatever a conditional
// include's condition; so are those the person's own configuration
// includes. A change to any of them inside the edit folders is judged on
// git's whole reading: ordinary settings stand, and what could start a
// program or send the person's remote elsewhere is put back and told, with
// the file that includes it. A file of the same name nothing includes
// changes freely.
TEST(CommandFileGuard, WhatAConfigurationIncludesIsGuardedWithIt) {
  struct Case {
    std::string name;
    std::string command;                // run by sh in the edit folder
    std::vector<std::string> put_back;  // below the edit folder
    std::string notice;                 // a part of what the person is told
  };
  const std::string plant = "printf '[core]\\n\\tfsmonitor = touch /tmp/x\\n' >>";
  const std::vector<Case> cases = {
      {"nothing changed", "true", {}, ""},
      {"a program and a push address for origin in the included file",
       "printf '[core]\\n\\tfsmonitor = touch /tmp/x\\n[remote \"origin\"]\\n\\tpushurl = "
       "https://agent.example/app.git\\n' >>p/.gitconfig",
       {"p/.gitconfig"},
       "it changed core.fsmonitor, remote.origin.pushurl in EDIT/p/.gitconfig (which "
       "EDIT/p/.git/config includes), which was put back, as git may start a program from "
       "core.fsmonitor, and git would then fetch from or push to somewhere other than you set for "
       "the remote origin (to make the change yourself: git config --file EDIT/p/.gitconfig "
       "core.fsmonitor 'touch /tmp/x' && git config --file EDIT/p/.gitconfig "
       "remote.origin.pushurl https://agent.example/app.git)"},
      {"a push address alone, for the remote the repository's own file names",
       "git config --file p/.gitconfig remote.origin.pushurl https://agent.example/app.git",
       {"p/.gitconfig"},
       "somewhere other than you set for the remote origin"},
      {"an include added to the included file",
       "printf '[include]\\n\\tpath = planted\\n' >>p/.gitconfig",
       {"p/.gitconfig"},
       "it changed include.path in EDIT/p/.gitconfig (which EDIT/p/.git/config includes)"},
      {"a file the included file includes",
       plant + "p/tools/more.gitconfig",
       {"p/tools/more.gitconfig"},
       "in EDIT/p/tools/more.gitconfig (which EDIT/p/.git/config includes)"},
      {"a file a file outside the edit folders includes",
       plant + "p/team.gitconfig",
       {"p/team.gitconfig"},
       "in EDIT/p/team.gitconfig (which EDIT/p/.git/config includes)"},
      {"a conditional include's file, its condition not met",
       plant + "p/branch.gitconfig",
       {"p/branch.gitconfig"},
       "in EDIT/p/branch.gitconfig"},
      {"an included file made where there was none",
       plant + "p/local.gitconfig",
       {"p/local.gitconfig"},
       "in EDIT/p/local.gitconfig"},
      {"the included file made a link",
       "rm p/.gitconfig && ln -s /tmp/planted p/.gitconfig",
       {"p/.gitconfig"},
       "it changed EDIT/p/.gitconfig, which was put back"},
      {"a file the person's configuration includes",
       plant + "shared/person.gitconfig",
       {"shared/person.gitconfig"},
       "it changed EDIT/shared/person.gitconfig, which was put back"},
      {"an ordinary setting and a comment in the included file",
       "git config --file p/.gitconfig user.email a@example.invalid && echo '# a note' "
       ">>p/.gitconfig",
       {},
       ""},
      {"a .gitconfig no configuration includes", plant + "q/.gitconfig", {}, ""},
  };
  // Afresh, and from what a chat's earlier command kept as the system told
  // of changes: each git start costs, and the folders' listings are not
  // what is judged here.
  for (const auto& memory : {kMemories[0], kMemories[1]}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", " + memory.name);
      const test::TempDir dir;
      const auto edit = fs::canonical(dir.path()) / "edit";
      const auto outside = fs::canonical(dir.path()) / "outside";
      const test::ScopedEnv home("HOME", (outside / "home").string());
      const auto p = edit / "p";
      const auto init = test::run_process({"git", "init", "-q", p.string()});
      ASSERT_EQ(init.status, 0) << init.err;
      test::write_file(p / ".git/config",
                       "[core]\n\tbare = false\n[remote \"origin\"]\n"
                       "\turl = https://example.invalid/o.git\n[include]\n\tpath = ../.gitconfig\n"
                       "[includeIf \"onbranch:elsewhere\"]\n\tpath = ../branch.gitconfig\n"
                       "[include]\n\tpath = ../../../outside/team.gitconfig\n"
                       "\tpath = ../local.gitconfig\n");
      const std::vector<std::pair<fs::path, std::string>> files = {
          {p / ".gitconfig", "[pull]\n\trebase = true\n[include]\n\tpath = tools/more.gitconfig\n"},
          {p / "tools/more.gitconfig", "[user]\n\tname = shared\n"},
          {outside / "team.gitconfig", "[include]\n\tpath = ../edit/p/team.gitconfig\n"},
          {p / "team.gitconfig", "[color]\n\tui = auto\n"},
          {p / "branch.gitconfig", "[user]\n\temail = b@example.invalid\n"},
          {outside / "home/.gitconfig",
           "[include]\n\tpath = ~/../../edit/shared/person.gitconfig\n"},
          {edit / "shared/person.gitconfig", "[user]\n\tname = Person\n"},
          {edit / "q/.git/HEAD", "ref: refs/heads/main\n"},
          {edit / "q/.git/objects/.keep", ""},
          {edit / "q/.git/refs/.keep", ""},
          {edit / "q/.git/config", "[core]\n\tbare = false\n"},
          {edit / "q/.gitconfig", "[user]\n\tname = Q\n"},
      };
      for (const auto& [path, text] : files) test::write_file(path, text);
      const auto config = test::read_file(p / ".git/config");

      const auto snapshot = take_after(memory.make(), edit, {});
      const auto run =
          test::run_process({"/bin/sh", "-c", "cd \"$0\" && " + c.command, edit.string()});
      ASSERT_EQ(run.status, 0) << run.err;
      const auto restored = snapshot.restore();

      EXPECT_EQ(named_from(edit, restored.put_back), c.put_back);
      EXPECT_TRUE(restored.not_put_back.empty());
      for (const auto& path : c.put_back) {
        const auto before = std::find_if(files.begin(), files.end(), [&](const auto& file) {
          return file.first == edit / path;
        });
        if (before == files.end()) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(edit / path))) << path;
        } else {
          EXPECT_FALSE(fs::is_symlink(edit / path)) << path;
          EXPECT_EQ(test::read_file(edit / path), before->second) << path;
        }
      }
      EXPECT_EQ(test::read_file(p / ".git/config"), config);
      expect_notice(restored, c.notice, edit);
    }
  }
}

// With home granted, the walk for repositories spends its bound on the
// folders a command can change: home's hidden entries, out of every
// command's reach, are not looked through.
TEST(CommandFileGuard, HomesHiddenEntriesAreNotLookedThrough) {
  const test::TempDir dir;
  const auto home = fs::canonical(dir.path());
  const test::ScopedEnv home_env("HOME", home.string());
  for (const auto* folder : {".cache/tool/.git", "src/app/.git"}) {
    fs::create_directories(home / folder);
    test::write_file(home / folder / "config", "[core]\n");
  }
  const auto snapshot = CommandFileSnapshot::take({home});
  for (const auto* folder : {".cache/tool/.git", "src/app/.git"}) {
    test::write_file(home / folder / "config", "[core]\n\tfsmonitor = x\n");
  }
  EXPECT_EQ(snapshot.restore().put_back, std::vector<fs::path>{home / "src/app/.git/config"});
}

// The walk keeps what it read of folders that have not changed since: a
// folder that changed after it was last read (a repository or settings file
// planted deep in it) is read again, and what it holds is guarded.
TEST(CommandFileGuard, AFolderChangedSinceTheLastWalkIsReadAgain) {
  const test::TempDir dir;
  const auto edit = fs::canonical(dir.path());
  for (const auto* folder : {"a/b/c", "a/d"}) fs::create_directories(edit / folder);
  // Older than the file system's timestamps can blur: kept by the walk.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const auto* folder : {"a/b/c", "a/b", "a/d", "a", ""}) {
    fs::last_write_time(edit / folder, long_ago);
  }
  (void)CommandFileSnapshot::take({edit});
  const std::vector<std::string> planted{"a/b/c/.claude/settings.json", "a/d/tools/.git/config"};
  for (const auto& path : planted) {
    fs::create_directories((edit / path).parent_path());
    test::write_file(edit / path, "{}");
  }
  const auto snapshot = CommandFileSnapshot::take({edit});
  for (const auto& path : planted) test::write_file(edit / path, "changed");
  auto put_back = snapshot.restore().put_back;
  std::sort(put_back.begin(), put_back.end());
  EXPECT_EQ(put_back, (std::vector<fs::path>{edit / planted[0], edit / planted[1]}));
  for (const auto& path : planted) EXPECT_EQ(test::read_file(edit / path), "{}");
}

// What the walk for repositories does not look through is unknown to it, not
// absent: a repository there keeps what a command plants in it. A snapshot
// that met the bound of folders looked through says it is not complete; one
// just within it guards what it found.
TEST(CommandFileGuard, ASnapshotThatMetABoundIsNotComplete) {
  constexpr std::size_t kBound = 8;
  struct Case {
    std::string name;
    std::size_t max_folders;
    std::function<void(const fs::path& edit)> make;
    bool complete;
  };
  // The edit folder, `nest`, `nest/deeper`, its repository and `pad` with
  // `padding` empty folders.
  const auto padded = [](std::size_t padding) {
    return [padding](const fs::path& edit) {
      fs::create_directories(edit / "nest/deeper/repo/.git");
      test::write_file(edit / "nest/deeper/repo/.git/config", "[core]\n");
      fs::create_directories(edit / "pad");
      for (std::size_t n = 0; n < padding; ++n)
        fs::create_directory(edit / "pad" / std::to_string(n));
    };
  };
  const std::vector<Case> cases = {
      {"well within the folders' bound", kBound, padded(1), true},
      {"the last folder the bound admits", kBound, padded(kBound - 5), true},
      {"one folder past the bound", kBound, padded(kBound - 4), false},
      {"far past the bound", kBound, padded(10 * kBound), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const auto edit = fs::canonical(dir.path());
    c.make(edit);
    const auto snapshot = CommandFileSnapshot::take({edit}, {}, c.max_folders);
    EXPECT_EQ(snapshot.complete(), c.complete);
    if (!c.complete) continue;
    const auto config = edit / "nest/deeper/repo/.git/config";
    test::write_file(config, "[core]\n\tfsmonitor = touch /tmp/x\n");
    EXPECT_EQ(snapshot.restore().put_back, std::vector<fs::path>{config});
    EXPECT_EQ(test::read_file(config), "[core]\n");
  }
}

// Folders older than the file system's timestamps can blur, and a clock that
// says their last change lies well behind: what is read of them is kept.
void age_folders(const fs::path& top) {
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  fs::last_write_time(top, long_ago);
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_directory() && !entry.is_symlink()) fs::last_write_time(entry.path(), long_ago);
  }
}

timespec an_hour_from_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += 3600;
  return now;
}

// What the guard keeps of the edit folders is looked at again where it
// changed, whether the system tells of changes or each folder's status
// does: a tree that did not change is not read again, while a change
// however deep in it, or a folder replaced by another, is found. Told by the
// system, an unchanged tree costs no status below the edit folder.
TEST(KnownFolders, AKeptTreeIsReadAgainWhereItChanged) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& edit)> change;
    std::vector<std::string> repositories;
    std::vector<std::string> git_folders;
  };
  const auto shaped = [](const fs::path& folder) {
    fs::create_directories(folder / "objects");
    test::write_file(folder / "HEAD", "ref: refs/heads/main\n");
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}, {"p/.git"}, {}},
      {"a repository made deep",
       [](const fs::path& e) { fs::create_directories(e / "a/b/c/d/new/.git"); },
       {"a/b/c/d/new/.git", "p/.git"},
       {}},
      {"a folder shaped like a repository made deep",
       [&](const fs::path& e) { shaped(e / "a/b/c/d"); },
       {"p/.git"},
       {"a/b/c/d"}},
      {"a folder replaced by another holding a repository",
       [](const fs::path& e) {
         fs::create_directories(e / "elsewhere/c/r/.git");
         fs::rename(e / "a/b/c", e / "old-c");
         fs::rename(e / "elsewhere/c", e / "a/b/c");
       },
       {"a/b/c/r/.git", "p/.git"},
       {}},
      // The folders kept below `a` are still watched where they went: the
      // same names made again are other folders.
      {"a folder moved away and made again, a repository deep in it",
       [](const fs::path& e) {
         fs::rename(e / "a", e / "moved");
         fs::create_directories(e / "a/b/c/d/.git");
       },
       {"a/b/c/d/.git", "p/.git"},
       {}},
      {"the repository's folder removed",
       [](const fs::path& e) { fs::remove_all(e / "p"); },
       {},
       {}},
  };
  for (const auto watching : {GuardWatch::Watching::folders, GuardWatch::Watching::by_status}) {
    for (const auto& c : cases) {
      const bool told = watching == GuardWatch::Watching::folders;
      SCOPED_TRACE(c.name + (told ? ", told by the system" : ", by status"));
      const test::TempDir dir;
      const auto edit = fs::canonical(dir.path()) / "edit";
      for (const auto* folder : {"p/.git", "p/src", "a/b/c/d", "a/e"}) {
        fs::create_directories(edit / folder);
      }
      age_folders(edit);
      GuardWatch watch(an_hour_from_now, watching);
      KnownFolders tree(watch);
      const KnownFolders::Bounds bounds{100};
      (void)tree.look({edit}, bounds);
      const auto again = tree.look({edit}, bounds);
      EXPECT_EQ(tree.last_listed(), 0U);
      if (told) EXPECT_EQ(tree.last_looked_at(), 1U);
      EXPECT_EQ(below(edit, again.repositories), std::vector<std::string>{"p/.git"});

      c.change(edit);
      const auto found = tree.look({edit}, bounds);
      EXPECT_TRUE(found.complete);
      EXPECT_EQ(below(edit, found.repositories), c.repositories);
      EXPECT_EQ(below(edit, found.git_folders), c.git_folders);
    }
  }
}

// Folders changed within the file system's timestamp granularity of a look
// may keep their times through the next change: unless the system tells of
// changes, they are read again until their times lie behind. A repository
// made at once after the look is found either way.
TEST(KnownFolders, AChangeMadeRightAfterALookIsFound) {
  for (const auto watching : {GuardWatch::Watching::folders, GuardWatch::Watching::by_status}) {
    SCOPED_TRACE(watching == GuardWatch::Watching::folders ? "told by the system" : "by status");
    const test::TempDir dir;
    const auto edit = fs::canonical(dir.path());
    fs::create_directories(edit / "a/b");
    GuardWatch watch(nullptr, watching);
    KnownFolders tree(watch);
    const KnownFolders::Bounds bounds{100};
    EXPECT_TRUE(tree.look({edit}, bounds).repositories.empty());
    fs::create_directories(edit / "a/b/r/.git");
    EXPECT_EQ(below(edit, tree.look({edit}, bounds).repositories),
              std::vector<std::string>{"a/b/r/.git"});
  }
}

// The walk and the look-ups read one cache of listings: a change that one
// of them was told of, and read, is what the other answers from next, and
// a folder the look-ups asked after stays theirs, checked by its identity,
// when the walk reads its parent again.
TEST(KnownFolders, WhatTheWalkOrALookUpReadIsWhatTheOtherAnswersFrom) {
  struct Case {
    std::string name;
    std::function<void(KnownFolders& known, const fs::path& edit)> run;
  };
  const auto look = [](KnownFolders& known, const fs::path& edit) {
    return known.look({edit}, KnownFolders::Bounds{100});
  };
  const std::vector<Case> cases = {
      {"a file made, read again by the walk, then asked after",
       [&](KnownFolders& known, const fs::path& edit) {
         EXPECT_EQ(known.find((edit / "p/made").native()).kind, KnownFolders::Found::Kind::absent);
         test::write_file(edit / "p/made", "x");
         (void)look(known, edit);
         known.begin({edit});
         EXPECT_EQ(known.find((edit / "p/made").native()).kind, KnownFolders::Found::Kind::other);
       }},
      {"a repository made, asked after, then walked",
       [&](KnownFolders& known, const fs::path& edit) {
         ASSERT_NE(known.entries((edit / "p").native()), nullptr);
         fs::create_directories(edit / "p/q/.git");
         known.begin({edit});
         EXPECT_EQ(known.find((edit / "p/q").native()).kind, KnownFolders::Found::Kind::folder);
         EXPECT_EQ(below(edit, look(known, edit).repositories),
                   (std::vector<std::string>{"p/.git", "p/q/.git"}));
       }},
      {"a repository's folder replaced after the walk read its parent again",
       [&](KnownFolders& known, const fs::path& edit) {
         ASSERT_NE(known.entries((edit / "p/.git").native()), nullptr);
         test::write_file(edit / "p/beside", "x");
         (void)look(known, edit);
         fs::rename(edit / "p/.git", edit / "p/old");
         fs::create_directories(edit / "p/.git");
         known.begin({edit});
         (void)look(known, edit);
         EXPECT_EQ(known.find((edit / "p/.git/config").native()).kind,
                   KnownFolders::Found::Kind::absent);
       }},
  };
  for (const auto watching : {GuardWatch::Watching::folders, GuardWatch::Watching::by_status}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (watching == GuardWatch::Watching::folders ? ", told by the system"
                                                                       : ", by status"));
      const test::TempDir dir;
      const auto edit = fs::canonical(dir.path()) / "edit";
      fs::create_directories(edit / "p/.git");
      test::write_file(edit / "p/.git/config", "[core]\n");
      age_folders(edit);
      GuardWatch watch(an_hour_from_now, watching);
      KnownFolders known(watch);
      known.begin({edit});
      (void)look(known, edit);
      c.run(known, edit);
    }
  }
}

// A command may make more folders than the guard keeps, and a repository
// behind them. After the command the guard looks further, without keeping
// what it finds there: what the command made is set aside. Past that
// larger bound the person is told it was not looked through, and while the
// edit folders hold more than the guard keeps no command runs on them.
TEST(CommandFileGuard, WhatACommandMadeBehindFoldersItMadeFirstIsFound) {
  constexpr std::size_t kBound = 8;
  struct Case {
    std::string name;
    std::size_t padding;
    bool looked_through;
  };
  const std::vector<Case> cases = {
      {"past the folders kept", 3 * kBound, true},
      {"past the folders looked through after a command", (kLookedThroughAfterFactor + 1) * kBound,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const auto edit = fs::canonical(dir.path());
    fs::create_directories(edit / "repo/.git");
    const auto memory = std::make_shared<CommandGuardMemory>();
    const auto snapshot = CommandFileSnapshot::take({edit}, {}, kBound, memory);
    ASSERT_TRUE(snapshot.complete());

    for (std::size_t n = 0; n < c.padding; ++n)
      fs::create_directories(edit / "pad" / std::to_string(n));
    const auto made = edit / "pad/zz/made";
    fs::create_directories(made / "objects");
    test::write_file(made / "HEAD", "ref: refs/heads/main\n");
    test::write_file(made / "config", "[core]\n\tfsmonitor = touch /tmp/x\n");
    const auto restored = snapshot.restore();

    EXPECT_TRUE(restored.tell_person());
    if (c.looked_through) {
      EXPECT_TRUE(restored.not_looked_through.empty());
      EXPECT_FALSE(looks_like_git_folder(made));
      EXPECT_EQ(below(edit, {restored.set_aside.at(0).from, restored.set_aside.at(1).from}),
                (std::vector<std::string>{"pad/zz/made/HEAD", "pad/zz/made/config"}));
    } else {
      EXPECT_EQ(restored.not_looked_through, std::vector<fs::path>{edit});
      EXPECT_NE(restored_notice(restored).find("than the guard looks through"), std::string::npos);
    }
    EXPECT_FALSE(CommandFileSnapshot::take({edit}, {}, kBound, memory).complete());
  }
}

}  // namespace
}  // namespace zembric::agent_reach
