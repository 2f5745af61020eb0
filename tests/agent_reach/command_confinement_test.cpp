// What a hook or a project's server may reach when it runs because the
// donor's agent acted: the delegation's rules, as for the agent's own
// commands, plus reading and running the files its command names and their
// folders, wherever they are; never the product folder, and nothing
// written beyond the edit rules.

#include "agent_reach/command_confinement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent_reach/shell_confinement.hpp"
#include "granted_folders.hpp"
#include "platform/confinement.hpp"
#include "reach_home.hpp"

namespace zembric::agent_reach {
namespace {

namespace fs = std::filesystem;

using test_grants::reaches;

TEST(CommandConfinement, TheRulesAndTheFilesTheCommandNamesAreReachedAndNothingElse) {
  const test_grants::ReachHome reach_home;
  const auto& root = reach_home.root;
  const auto& home = reach_home.home;
  const auto project = home / "project";
  for (const auto* folder : {"home/project/tools", "home/.claude/hooks", "home/elsewhere"}) {
    fs::create_directories(root / folder);
  }
  test::write_file(project / "tools" / "guard.py", "import helper");
  test::write_file(project / "Makefile", "guard:\n\ttrue\n");
  test::write_file(home / ".claude" / "hooks" / "guard.sh", "exit 0");
  test::write_file(home / ".zembric" / "hook.sh", "exit 0");
  test::write_file(home / "elsewhere" / "real.py", "print()");
  test::write_file(root / "others" / "tool.sh", "exit 0");
  fs::create_symlink(home / "elsewhere" / "real.py", project / "tools" / "linked.py");
  const auto places = reach_home.places();
  const std::vector<AllowlistRule> rules{{"edit_path", project.string()}};

  struct Case {
    std::string name;
    std::string command;
    std::vector<fs::path> readable;  // besides the rules
    std::vector<fs::path> unreachable;
  };
  const std::vector<Case> cases = {
      {"a build tool's target names no file: the rules alone",
       "make -s guard",
       {},
       {home / ".claude" / "hooks" / "guard.sh", home / ".ssh" / "id_ed25519", root / "others"}},
      {"a hook script kept in a hidden entry of home, written with ~",
       "sh ~/.claude/hooks/guard.sh",
       {home / ".claude" / "hooks" / "guard.sh"},
       {home / ".claude" / "settings.json", home / ".ssh" / "id_ed25519"}},
      {"the same written with $HOME inside a shell's command string",
       "bash -c 'sh \"$HOME/.claude/hooks/guard.sh\" --check'",
       {home / ".claude" / "hooks" / "guard.sh"},
       {home / ".ssh" / "id_ed25519"}},
      {"a script outside home and the rules",
       "sh " + (root / "others" / "tool.sh").string(),
       {root / "others" / "tool.sh"},
       {home / ".ssh" / "id_ed25519"}},
      {"a project's script through a link: where the link is and where it leads",
       "python3 \"$CLAUDE_PROJECT_DIR\"/tools/linked.py",
       {home / "elsewhere" / "real.py"},
       {home / ".ssh" / "id_ed25519"}},
      {"a script in the product folder: never",
       "sh $HOME/.zembric/hook.sh",
       {},
       {home / ".zembric" / "hook.sh", home / ".zembric" / "device.key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto confinement =
        kernel_grants(rules, places, {}, hook_command_files(c.command, project));
    // Named files are read and run, never written: only the edit rule is.
    EXPECT_EQ(confinement.writable, std::vector<fs::path>{project});
    EXPECT_TRUE(reaches(confinement.readable, fs::path("/usr/bin/env")));
    for (const auto& path : c.readable) {
      EXPECT_TRUE(reaches(confinement.readable, path)) << path;
    }
    for (const auto& path : c.unreachable) {
      EXPECT_FALSE(reaches(confinement.readable, path) || reaches(confinement.writable, path))
          << path;
    }
  }
}

// The probe that lists a bundle's tools starts the project's own servers
// within the bounds a chat there has; the user's own servers as they are.
TEST(CommandConfinement, TheProbeBoundsTheProjectsServersOnly) {
  if (!platform::kernel_confinement_available()) GTEST_SKIP() << "no Landlock on this kernel";
  const test_grants::ReachHome reach_home;
  const auto& root = reach_home.root;
  const auto& home = reach_home.home;
  const auto project = root / "project";
  fs::create_directories(project / "tools");
  fs::create_directories(home / ".claude");
  test::write_file(project / "tools" / "srv.py", "print()");
  const nlohmann::json srv = {{"command", "python3"}, {"args", {"tools/srv.py"}}};
  const nlohmann::json mine = {{"command", "mine-server"}};
  test::write_file(project / ".mcp.json", nlohmann::json{{"mcpServers", {{"srv", srv}}}}.dump());
  test::write_file(home / ".claude" / "mcp.json",
                   nlohmann::json{{"mcpServers", {{"mine", mine}}}}.dump());
  protocol::ContextBundle bundle;
  bundle.workdir.root = project.string();
  bundle.mcp_catalog = {
      {.name = "mine", .transport = "stdio", .tools = {}, .allowed_by_default = false},
      {.name = "srv", .transport = "stdio", .tools = {}, .allowed_by_default = false}};

  const auto bounds = probe_bounds(project, bundle, {{"mine", mine}, {"srv", srv}});
  // The person's own server is not confined; the project's reads the project
  // without changing it.
  EXPECT_FALSE(bounds.of("mine").confinement);
  const auto started = bounds.of("srv");
  ASSERT_TRUE(started.confinement);
  const auto& confinement = *started.confinement;
  EXPECT_FALSE(reaches(confinement.writable, project));
  EXPECT_TRUE(reaches(confinement.readable, project / "tools" / "srv.py"));
  EXPECT_FALSE(reaches(confinement.readable, home / ".claude" / "mcp.json"));
}

}  // namespace
}  // namespace zembric::agent_reach
