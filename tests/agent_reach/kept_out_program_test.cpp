// A program kept where the bounds of what runs for the agent keep it out (a
// shim in one of home's hidden folders) cannot start, and the kernel says no
// more than "Permission denied": a relayed command and a project's server
// say which program it was and what lets it run.

#include "agent_reach/kept_out_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent_reach/command_confinement.hpp"
#include "agent_reach/shell_confinement.hpp"
#include "async/runtime.hpp"
#include "context/context_show_command.hpp"
#include "context/project_bundle.hpp"
#include "context/project_trust.hpp"
#include "support/temp_home.hpp"

namespace zembric::agent_reach {
namespace {

namespace fs = std::filesystem;

void put_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  test::write_file(path, "#!/bin/sh\nexit 0\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(KeptOutProgram, SaysWhichProgramCannotStartAndWhatLetsItRun) {
  const test::TempDir dir;
  const auto home = fs::canonical(dir.path());
  const test::ScopedEnv home_env("HOME", home.string());
  const auto shims = home / ".pyenv" / "shims";
  put_program(shims / "pytool");
  put_program(shims / "sh");
  put_program(home / ".zembric" / "tool");
  const auto project = home / "project";
  fs::create_directories(project);
  const std::vector<AllowlistRule> edit{{"edit_path", project.string()}};
  auto granted = edit;
  granted.push_back({"read_path", (home / ".pyenv").string()});
  const auto hidden = [&](const std::string& who) {
    return "pytool could not start: it is " + (shims / "pytool").string() + ", inside " +
           (home / ".pyenv").string() + ", one of the home folder's hidden folders, which " + who +
           " may not read; the user can let it run with '/allow read " +
           (home / ".pyenv").string() + "'";
  };
  const auto path = shims.string() + ":/usr/bin:/bin";
  struct Case {
    std::string name;
    std::string program;
    std::string path_variable;
    std::vector<AllowlistRule> rules;
    PathSearch search;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"a shim in a hidden folder, started directly", "pytool", path, edit, PathSearch::first_match,
       hidden("a server")},
      {"the same through a shell, which finds no other", "pytool", path, edit, PathSearch::shell,
       hidden("a server")},
      {"with a read rule naming the hidden folder", "pytool", path, granted,
       PathSearch::first_match, ""},
      {"a shell goes on to the system's own", "sh", path, edit, PathSearch::shell, ""},
      {"a process start does not", "sh", path, edit, PathSearch::first_match,
       "sh could not start: it is " + (shims / "sh").string() + ", inside " +
           (home / ".pyenv").string() +
           ", one of the home folder's hidden folders, which a server may not read; the user can "
           "let it run with '/allow read " +
           (home / ".pyenv").string() + "'"},
      {"in the product folder: no rule lets it", "tool", (home / ".zembric").string() + ":/usr/bin",
       granted, PathSearch::first_match,
       "tool could not start: it is " + (home / ".zembric" / "tool").string() +
           ", which a server may never read"},
      {"found nowhere", "no-such-program", path, edit, PathSearch::first_match, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto confinement = kernel_grants(c.rules, ReachPlaces::of_this_machine());
    EXPECT_EQ(kept_out_program_note(c.program, c.path_variable, confinement, "a server", c.search),
              c.note);
  }

  // A server finds its program on the PATH its own definition gives.
  const auto confinement = kernel_grants(edit, ReachPlaces::of_this_machine());
  mcp::LocalMcpServerSpec server{"srv", "pytool", {}, {{"PATH", path}}};
  EXPECT_EQ(server_kept_out_note(server, confinement), hidden("a project's MCP server"));
  server.env.clear();
  const test::ScopedEnv own_path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(server_kept_out_note(server, confinement), "");
}

// `context show` probes a trusted project's servers within the bounds a chat
// there has; one whose program those keep out is not started, and the panel
// says why.
TEST(KeptOutProgram, ContextShowSaysWhyAProjectsServerDidNotStart) {
  if (!platform::kernel_confinement_available()) GTEST_SKIP() << "no Landlock on this kernel";
  const test::TempDir dir;
  const auto home = fs::canonical(dir.path());
  const test::ScopedEnv home_env("HOME", home.string());
  const auto shims = home / ".pyenv" / "shims";
  put_program(shims / "pyserver");
  const auto project = home / "project";
  fs::create_directories(project);
  const nlohmann::json server = {{"command", "pyserver"},
                                 {"env", {{"PATH", shims.string() + ":/usr/bin:/bin"}}}};
  test::write_file(project / ".mcp.json", nlohmann::json{{"mcpServers", {{"srv", server}}}}.dump());
  const auto check = context::check_project_commands(project);
  context::save_project_trust(check.project_key, check.digest,
                              context::written_commands(check.commands));

  testing::internal::CaptureStdout();
  async::Runtime runtime;
  runtime.block_on([&] {
    return context::run_context_show(project, std::nullopt, false,
                                     context::default_project_bundle_source(probe_bounds));
  });
  const auto printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("] srv (stdio, 0 tools)\n      not started: pyserver could not "
                         "start: it is " +
                         (shims / "pyserver").string() + ", inside " + (home / ".pyenv").string() +
                         ", one of the home folder's hidden folders, which a project's MCP "
                         "server may not read; the user can let it run with '/allow read " +
                         (home / ".pyenv").string() + "'\n"),
            std::string::npos)
      << printed;
}

}  // namespace
}  // namespace zembric::agent_reach
