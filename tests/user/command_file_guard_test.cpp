// Files that define commands inside the edit folders are as they were after
// a relayed command: each change a command can make to them (rewritten,
// mode changed, added, removed, replaced by a link) is put back, while the
// rest of a repository changes freely. So is the script a project's trusted
// command names, while what lies beside it changes freely too.

#include "user/command_file_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/temp_home.hpp"

namespace zembric::user {
namespace {

namespace fs = std::filesystem;

TEST(CommandFileGuard, ChangesToCommandFilesArePutBackAndOthersKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& project)> change;
    std::vector<std::string> put_back;  // below the project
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const auto edit = fs::canonical(dir.path());
    const auto project = edit / "project";
    fs::create_directories(project / ".git" / "hooks");
    test::write_file(project / ".git" / "config", "[core]\n\thooksPath = tools/hooks\n");
    test::write_file(project / ".git" / "hooks" / "sample", "#!/bin/sh\n");
    fs::permissions(project / ".git" / "hooks" / "sample", fs::perms::owner_read);
    fs::create_directories(project / "tools" / "hooks");
    test::write_file(project / ".mcp.json", "{\"mcpServers\":{}}");
    test::write_file(project / "lefthook.yml", "pre-commit: {}\n");
    test::write_file(project / "tools" / "guard.py", "import helper");
    const auto config = test::read_file(project / ".git" / "config");

    const auto snapshot = CommandFileSnapshot::take({edit}, {project / "tools" / "guard.py"});
    c.change(project);
    const auto restored = snapshot.restore();

    std::vector<fs::path> expected;
    for (const auto& path : c.put_back) expected.push_back(project / path);
    auto got = restored.put_back;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(restored.not_put_back.empty());
    // As it was before.
    EXPECT_EQ(test::read_file(project / ".git" / "config"), config);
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

}  // namespace
}  // namespace zembric::user
