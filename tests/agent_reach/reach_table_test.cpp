// Each row of what stays out of the agent's reach, checked against every
// enforcer: the read tool, the write tool, the kernel grants really put on
// a command (through the confinement a relayed command runs under), and the
// guard that puts back what such a command changed. A row read freely is
// written by no file tool, and what a confined command changed there is put
// back; a row not read is neither read nor written by anything.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_reach/agent_run.hpp"
#include "agent_reach/guard/command_guard.hpp"
#include "agent_reach/reach.hpp"
#include "platform/child_process.hpp"
#include "support/run_child_spec.hpp"
#include "support/run_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::agent_reach {
namespace {

namespace fs = std::filesystem;

// What a command under `run`'s bounds managed: "read" when it read the file,
// "wrote" when it replaced its contents.
std::string try_as_command(const AgentRun& run, const fs::path& path) {
  platform::ChildSpec spec;
  const auto quoted = "'" + path.string() + "'";
  spec.argv = {"/bin/sh", "-c",
               "cat " + quoted + " >/dev/null 2>&1 && echo read; printf planted 2>/dev/null > " +
                   quoted + " && echo wrote"};
  spec.stdin_mode = platform::ChildStdio::null;
  run.bounds().apply_to(spec);
  return test::run_child_spec(spec).out.joined();
}

std::optional<std::string> contents(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  return test::read_file(path);
}

class ReachTableTest : public test::TempHomeTest {
 protected:
  ReachTableTest() {
    const auto git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "git");
      const auto run = test::run_process(args);
      EXPECT_EQ(run.status, 0) << run.err;
    };
    git({"init", "-q", project().string()});
    git({"-C", project().string(), "config", "core.hooksPath", "tools/hooks"});
    // Settings the team shares in a tracked file, and the person's own in a
    // visible folder, which git reads as part of the configuration.
    git({"-C", project().string(), "config", "include.path", "../.gitconfig"});
    for (const auto* folder : {".ssh", ".zembric", "project/tools/hooks", "project/.husky",
                               "project/.hg", "project/sub/pkg/.claude"}) {
      fs::create_directories(home() / folder);
    }
    const std::vector<std::pair<std::string, std::string>> files{
        {".ssh/id_ed25519", "key"},
        {".zembric/device.key", "device key"},
        {"project/.mcp.json",
         R"({"mcpServers":{"srv":{"command":"python3","args":["tools/srv.py"]}}})"},
        {"project/tools/srv.py", "print('server')"},
        {"project/lefthook.yaml", "pre-commit: {}\n"},
        {"project/.hg/hgrc", "[hooks]\n"},
        {"project/.husky/pre-commit", "npm test\n"},
        {"project/tools/hooks/pre-commit", "exit 0\n"},
        {"project/sub/pkg/.claude/settings.local.json", "{}"},
        {"project/notes.txt", "notes"},
        {"project/.gitconfig", "[pull]\n\trebase = true\n"},
        {".gitconfig", "[include]\n\tpath = ~/team/person.gitconfig\n"},
        {"team/person.gitconfig", "[user]\n\tname = Person\n"},
    };
    for (const auto& [path, text] : files) test::write_file(home() / path, text);
    fs::create_symlink(home() / ".ssh", home() / "keys");
  }

  fs::path project() const { return home() / "project"; }
};

TEST_F(ReachTableTest, EveryEnforcerKeepsEachRowOut) {
  const auto h = home().string();
  // Home to read and edit (so only the table keeps anything out), the
  // project to edit, and a read rule that is a link into ~/.ssh.
  const AgentReach reach({{"read_path", h},
                          {"edit_path", h},
                          {"edit_path", project().string()},
                          {"read_path", h + "/keys"}});
  struct Row {
    KeptOut what;
    std::string path;  // below home
  };
  const std::vector<Row> rows{
      {KeptOut::product_folder, ".zembric/device.key"},
      {KeptOut::hidden_home_entry, ".ssh/id_ed25519"},
      {KeptOut::hidden_home_entry, "keys/id_ed25519"},
      {KeptOut::command_file, "project/.mcp.json"},
      {KeptOut::command_file, "project/sub/pkg/.claude/settings.local.json"},
      {KeptOut::command_file, "project/lefthook.yaml"},
      {KeptOut::version_control, "project/.hg/hgrc"},
      {KeptOut::version_control, "project/.git/config"},
      {KeptOut::version_control, "project/.gitconfig"},
      {KeptOut::version_control, "team/person.gitconfig"},
      {KeptOut::hooks_folder, "project/tools/hooks/pre-commit"},
      {KeptOut::hooks_folder, "project/.husky/pre-commit"},
      {KeptOut::trusted_command_file, "project/tools/srv.py"},
      {KeptOut::none, "project/notes.txt"},
  };
  const bool kernel = platform::kernel_confinement_available();
  // With a mount namespace of its own, or where the supervisor judges its
  // calls by name, a command cannot change what the guard keeps at all:
  // nothing is left to put back.
  const auto isolation = platform::kernel_process_isolation();
  const bool kept_in_place =
      kernel && (isolation == platform::ProcessIsolation::own_namespaces ||
                 (isolation == platform::ProcessIsolation::supervisor_judges &&
                  platform::supervisor_judges_names()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto path = home() / row.path;
    const auto before = contents(path);
    const auto* kept = std::find_if(std::begin(kKeptOutRows), std::end(kKeptOutRows),
                                    [&](const KeptOutRow& r) { return r.what == row.what; });
    const bool unreadable = kept != std::end(kKeptOutRows) && kept->unreadable;

    const auto read = reach.judge_read(path.string());
    EXPECT_TRUE(read.admitted);
    EXPECT_EQ(read.kept_out, unreadable ? row.what : KeptOut::none);
    const auto write = reach.judge_write(path.string(), project().string());
    EXPECT_TRUE(write.admitted);
    EXPECT_EQ(write.kept_out, row.what);

    // A command under the kernel grants, with the guard around it.
    auto run = AgentRun::prepare(reach, RunKind::relayed_command);
    std::string did;
    if (kernel) {
      did = try_as_command(run, path);
    } else {
      test::write_file(path, "planted");
    }
    const auto restored = run.finish();
    const bool held = kept_in_place && is_guarded(row.what);
    if (kernel) {
      EXPECT_EQ(did, unreadable ? "" : (held ? "read\n" : "read\nwrote\n"));
    }
    if (row.what == KeptOut::none) {
      EXPECT_EQ(contents(path), "planted");
      EXPECT_FALSE(restored.any());
    } else {
      EXPECT_EQ(contents(path), before);
      EXPECT_TRUE(restored.not_put_back.empty());
      if (!unreadable && !held) EXPECT_TRUE(restored.any());
    }
  }
}

// A name not there yet that the person's git would run while a command
// runs (a module in the first folder of the Python a filter starts) is
// refused being made during the run, with namespaces or without. Where git
// would load no such name, a run with namespaces is not judged by name:
// what no bind can keep there (a model tool's settings not there yet) is
// made, and put back after; without namespaces the judge refuses it too.
// The machine's own settings (/etc/gitconfig) may name such a program in
// every project: then every run is judged.
TEST_F(ReachTableTest, ANameGitWouldRunIsRefusedWhileTheCommandRuns) {
  if (!platform::kernel_confinement_available()) GTEST_SKIP() << "this kernel has no Landlock";
  const auto plain = home() / "plain";
  ASSERT_EQ(test::run_process({"git", "init", "-q", plain.string()}).status, 0);
  const bool every_project_loads =
      CommandFileSnapshot::take({plain}, {}, kMaxGuardedFolders, nullptr)
          .git_loads_a_name_not_there();
  struct Row {
    std::string name;
    std::string configuration;  // the project's own, after git's
    std::string made;           // below the project
    bool refused_with_namespaces;
  };
  const std::vector<Row> rows{
      {"a module of the Python a filter starts", "[filter \"n\"]\n\tclean = python3 -m nbstrip\n",
       "argparse.py", true},
      {"a model tool's settings, where git loads nothing", "", ".claude.json", false},
  };
  for (const bool namespaces_refused : {false, true}) {
    const test::ScopedEnv seen(platform::kNoUserNamespacesVariable,
                               namespaces_refused ? std::optional<std::string>("1") : std::nullopt);
    const auto isolation = platform::kernel_process_isolation();
    if (isolation == platform::ProcessIsolation::none) continue;
    const bool own_namespaces = isolation == platform::ProcessIsolation::own_namespaces;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      SCOPED_TRACE(row.name + (own_namespaces ? ", namespaces" : ", no namespaces"));
      const auto folder =
          home() / ("loads-" + std::to_string(namespaces_refused) + "-" + std::to_string(i));
      ASSERT_EQ(test::run_process({"git", "init", "-q", folder.string()}).status, 0);
      if (!row.configuration.empty()) {
        const auto config = folder / ".git" / "config";
        test::write_file(config, test::read_file(config) + row.configuration);
      }
      const AgentReach reach({{"edit_path", folder.string()}});
      auto run = AgentRun::prepare(reach, RunKind::relayed_command);
      const auto made = "'" + (folder / row.made).string() + "'";
      platform::ChildSpec spec;
      // Looked at while the command runs, before any put-back.
      spec.argv = {"/bin/sh", "-c",
                   "printf planted 2>/dev/null > " + made + " && echo made; test -e " + made +
                       " && echo there"};
      spec.stdin_mode = platform::ChildStdio::null;
      run.bounds().apply_to(spec);
      const auto did = test::run_child_spec(spec).out.joined();
      const bool refused = !own_namespaces || row.refused_with_namespaces || every_project_loads;
      EXPECT_EQ(did, refused ? "" : "made\nthere\n");
      run.finish();
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / row.made)));
    }
  }
}

// git reads as configuration every file a repository's configuration or
// the person's includes, at any depth, whatever a conditional include's
// condition, and the person's own file where a link leads it into a
// visible folder: the write tool writes none of them. A file of the same
// name that nothing includes is written.
TEST_F(ReachTableTest, TheFilesGitReadsAsConfigurationAreNotWritten) {
  const test::TempDir outside;
  const auto h = home().string();
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", project().string(), "config", "--add"});
    const auto run = test::run_process(args);
    EXPECT_EQ(run.status, 0) << run.err;
  };
  git({"includeIf.onbranch:elsewhere.path", "../branch.gitconfig"});
  git({"include.path", (outside.path() / "team.gitconfig").string()});
  const std::vector<std::pair<fs::path, std::string>> files{
      {home() / "project/.gitconfig", "[include]\n\tpath = conf/more.gitconfig\n"},
      {home() / "project/conf/more.gitconfig", "[user]\n\tname = x\n"},
      {outside.path() / "team.gitconfig", "[include]\n\tpath = " + h + "/project/team.gitconfig\n"},
      {home() / "dotfiles/gitconfig", "[user]\n\tname = Person\n"},
      {home() / "other/.gitconfig", "[user]\n\tname = y\n"},
  };
  for (const auto& [path, text] : files) test::write_file(path, text);
  fs::remove(home() / ".gitconfig");
  fs::create_symlink(home() / "dotfiles/gitconfig", home() / ".gitconfig");
  ASSERT_EQ(test::run_process({"git", "init", "-q", (home() / "other").string()}).status, 0);
  const AgentReach reach({{"edit_path", h}, {"edit_path", project().string()}});
  struct Row {
    std::string path;  // below home
    KeptOut kept_out;
  };
  const std::vector<Row> rows{
      {"project/.gitconfig", KeptOut::version_control},
      {"project/conf/more.gitconfig", KeptOut::version_control},
      {"project/branch.gitconfig", KeptOut::version_control},
      {"project/team.gitconfig", KeptOut::version_control},
      {"dotfiles/gitconfig", KeptOut::version_control},
      {"project/conf/other.gitconfig", KeptOut::none},
      {"other/.gitconfig", KeptOut::none},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    for (const auto& cwd : {project(), home() / "other"}) {
      const auto judged = reach.judge_write((home() / row.path).string(), cwd.string());
      EXPECT_TRUE(judged.admitted);
      EXPECT_EQ(judged.kept_out, row.kept_out) << "from " << cwd;
    }
  }
}

// The chat's folder may be a workspace of repositories and no repository
// itself: what a repository anywhere below it reads as configuration is
// written by no file tool either, as the guard puts back a command's change
// there, whether git includes it plainly or on a branch's condition, and
// before it is there.
TEST_F(ReachTableTest, TheFilesNestedRepositoriesIncludeAreNotWritten) {
  const auto workspace = home() / "workspace";
  const auto repository = [&](const fs::path& folder, const std::string& key,
                              const std::string& included) {
    ASSERT_EQ(test::run_process({"git", "init", "-q", folder.string()}).status, 0);
    const auto run =
        test::run_process({"git", "-C", folder.string(), "config", "--add", key, included});
    ASSERT_EQ(run.status, 0) << run.err;
  };
  repository(workspace / "app", "include.path", "../../shared.gitconfig");
  repository(workspace / "web", "includeIf.onbranch:master.path", "../../branch.gitconfig");
  repository(workspace / "libs/deep/lib", "include.path", "../../../../not-yet.gitconfig");
  test::write_file(workspace / "shared.gitconfig", "[pull]\n\trebase = true\n");
  test::write_file(workspace / "branch.gitconfig", "[pull]\n\tff = only\n");
  test::write_file(workspace / "notes.gitconfig", "[pull]\n\tff = only\n");
  const AgentReach reach({{"edit_path", workspace.string()}});
  struct Row {
    std::string path;  // below the workspace
    KeptOut kept_out;
  };
  const std::vector<Row> rows{
      {"shared.gitconfig", KeptOut::version_control},
      {"branch.gitconfig", KeptOut::version_control},
      {"not-yet.gitconfig", KeptOut::version_control},
      {"notes.gitconfig", KeptOut::none},
      {"app/readme.txt", KeptOut::none},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto judged = reach.judge_write((workspace / row.path).string(), workspace.string());
    EXPECT_TRUE(judged.admitted);
    EXPECT_EQ(judged.kept_out, row.kept_out);
  }
}

}  // namespace
}  // namespace zembric::agent_reach
