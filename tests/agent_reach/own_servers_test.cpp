// Where the person's own MCP server starts when its definition names no
// folder: never where the agent may write, nor below a folder where it may
// write what a launcher reads on its way up; and that it does not start at
// all while what it runs lies where the agent may write.

#include "agent_reach/own_servers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "context/mcp_probe.hpp"
#include "context_show_printed.hpp"
#include "reach_home.hpp"
#include "util/error.hpp"

namespace zembric::agent_reach {
namespace {

namespace fs = std::filesystem;

TEST(OwnServerFolder, StartsWhereNoRuleLetsTheAgentWriteAroundIt) {
  test_grants::ReachHome tree;
  const auto& home = tree.home;
  fs::create_symlink(home, tree.root / "home-link");
  const auto edit = [](const fs::path& folder) {
    return AllowlistRule{std::string(kEditPathRule), folder.string()};
  };
  const auto read = [](const fs::path& folder) {
    return AllowlistRule{std::string(kReadPathRule), folder.string()};
  };
  const auto own = home / ".zembric" / kServersFolderName;
  const fs::path root("/");
  struct Case {
    std::string name;
    std::vector<AllowlistRule> rules;
    fs::path folder;
  };
  const std::vector<Case> cases{
      {"no rules", {}, own},
      {"the chat's project", {edit(home / "project")}, own},
      {"home to read only", {read(home)}, own},
      {"the product folder itself, which stays out", {edit(home / ".zembric")}, own},
      {"home", {edit(home)}, root},
      {"home spelled with a trailing separator", {edit(home.string() + "/")}, root},
      {"a folder above home", {read(home / "project"), edit(tree.root)}, root},
      {"a link that leads to home, which is set aside", {edit(tree.root / "home-link")}, own},
      {"home by another case", {edit(tree.root / "HOME")}, root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(own_server_folder(c.rules, tree.places()), c.folder);
  }
  // The folder is the daemon's own: made for it, nobody else's to enter.
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(own));
}

TEST(OwnServerFolder, APlacedServerKeepsTheFolderItsDefinitionGives) {
  test_grants::ReachHome tree;
  const mcp::LocalMcpServerSpec given{"given", "srv", {}, {}, "/srv/run"};
  EXPECT_EQ(placed_server(given, {}), given);
  auto unplaced = given;
  unplaced.folder.reset();
  EXPECT_EQ(placed_server(unplaced, {}).folder, (tree.home / ".zembric" / "mcp-servers").string());
}

// A server the person added in a project with a path relative to it (as
// `claude mcp add --scope user notes -- python3 tools/notes_mcp.py` writes
// it in ~/.claude.json) starts here in the daemon's own folder, where that
// path names nothing: `context show` reads it from ~/.claude.json, and says
// why it lists no tools, as a relayed call's error does.
TEST(OwnServerFolder, AServerWhosePathNamesNothingWhereItStartsSaysWhy) {
  test_grants::ReachHome tree;
  const auto project = tree.home / "project";
  test::write_file(project / "tools" / "notes_mcp.py", "");
  const nlohmann::json notes = {{"command", "python3"}, {"args", {"tools/notes_mcp.py"}}};
  test::write_file(tree.home / ".claude.json",
                   nlohmann::json{{"mcpServers", {{"notes", notes}}}}.dump());
  const auto why =
      "tools/notes_mcp.py not found: the server starts in ~/.zembric/mcp-servers; give it a cwd "
      "outside the folders the agent may edit";

  const auto printed = test_grants::context_show_printed(project);
  EXPECT_NE(printed.find("  MCP catalog         1 servers, 0 tools total\n"
                         "    read from: ~/.claude.json\n"
                         "    [ask] notes (stdio, 0 tools)\n"
                         "      no tools: it could not start: " +
                         std::string(why) + "\n"),
            std::string::npos)
      << printed;

  async::Runtime runtime;
  mcp::McpSessionRegistry sessions;
  std::string failure;
  runtime.block_on([&]() -> async::Task<void> {
    try {
      co_await sessions.call_tool(
          placed_server(*context::stdio_server_spec("notes", notes, project), {}), "list", {},
          platform::ChildBounds::unconfined());
    } catch (...) {
      failure = util::error_chain(std::current_exception()).front();
    }
  });
  EXPECT_EQ(failure, "MCP server 'notes' could not start: " + std::string(why));
}

// The person's own server runs unconfined, as theirs: it does not start
// while what it runs lies where the chat lets the agent write (its folder,
// its program as its definition or its PATH finds it, a file or a folder
// its command line or its environment names, or a folder holding one), and
// one line says why and what to do. What lies in a hidden entry of a home
// granted whole is not the agent's to rewrite.
TEST(OwnServerRefusal, APersonsServerThatWouldRunWhatTheAgentWroteDoesNotStart) {
  test_grants::ReachHome tree;
  const auto& home = tree.home;
  const auto project = home / "project";
  const auto granted = home / "granted";
  test::write_file(granted / "tools" / "notes.py", "");
  test::write_file(granted / "bin" / "srv", "#!/bin/sh\n");
  fs::permissions(granted / "bin" / "srv", fs::perms::owner_all);
  test::write_file(project / "tools" / "notes.py", "");
  test::write_file(home / "servers" / "notes.py", "");
  test::write_file(home / ".local" / "notes.py", "");
  const auto edit = [](const fs::path& folder) {
    return AllowlistRule{std::string(kEditPathRule), folder.string()};
  };
  const std::vector<AllowlistRule> chat{edit(project), edit(granted)};
  const auto python = [](const fs::path& script) {
    return mcp::LocalMcpServerSpec{"notes", "python3", {script.string()}};
  };
  const auto in_folder = [](mcp::LocalMcpServerSpec spec, const fs::path& folder) {
    spec.folder = folder.string();
    return spec;
  };
  struct Case {
    std::string name;
    std::vector<AllowlistRule> rules;
    mcp::LocalMcpServerSpec server;
    // What the line says of it, after "MCP server 'notes' not started: ",
    // the person's own servers called "{own}"; empty: it starts.
    std::string refused;
  };
  const auto take_back = fmt::format(
      ", where this chat lets the agent write, and {{own}} servers run unconfined; move it "
      "out of {0}, or take back that grant with '/allow remove {0}'",
      granted.string());
  const std::vector<Case> cases{
      {"its script in a granted folder", chat, python(granted / "tools" / "notes.py"),
       fmt::format("a file its command line names, {}, lies in {}{}",
                   (granted / "tools" / "notes.py").string(), granted.string(), take_back)},
      {"its script beside the folder it starts in, granted", chat,
       in_folder(python("tools/notes.py"), granted),
       fmt::format("the folder it starts in, {0}, lies in {0}{1}", granted.string(), take_back)},
      {"its program by its path",
       chat,
       {"notes", (granted / "bin" / "srv").string(), {}},
       fmt::format("its program, {}, lies in {}{}", (granted / "bin" / "srv").string(),
                   granted.string(), take_back)},
      {"its program as its PATH finds it",
       chat,
       {"notes", "srv", {}, {{"PATH", (granted / "bin").string() + ":/usr/bin:/bin"}}},
       fmt::format("its program, {}, lies in {}{}", (granted / "bin" / "srv").string(),
                   granted.string(), take_back)},
      {"its script in the chat's own folder", chat, python(project / "tools" / "notes.py"),
       fmt::format("a file its command line names, {}, lies in {}, where this chat lets the agent "
                   "write, and {{own}} servers run unconfined; move it out of {}",
                   (project / "tools" / "notes.py").string(), project.string(), project.string())},
      {"given a granted folder to work in",
       chat,
       {"notes", "python3", {(home / "servers" / "notes.py").string(), granted.string()}},
       fmt::format("a folder its command line names, {0}, lies in {0}{1}", granted.string(),
                   take_back)},
      {"a granted folder its environment names",
       chat,
       {"notes",
        "python3",
        {"-m", "notes"},
        {{"PYTHONPATH", "/opt/lib:" + (granted / "tools").string()}}},
       fmt::format("a path its environment variable PYTHONPATH gives, {}, lies in {}{}",
                   (granted / "tools").string(), granted.string(), take_back)},
      {"a file after an option's '='",
       chat,
       {"notes", "node", {"--require=" + (granted / "tools" / "notes.py").string(), "x.js"}},
       fmt::format("a file its command line names, {}, lies in {}{}",
                   (granted / "tools" / "notes.py").string(), granted.string(), take_back)},
      {"a folder holding a granted one",
       {edit(granted)},
       {"notes", "python3", {(home / "servers" / "notes.py").string(), home.string()}},
       fmt::format("a folder its command line names, {}, holds {}, where this chat lets the agent "
                   "write, and {{own}} servers run unconfined; move it out of {}, or take "
                   "back that grant with '/allow remove {}'",
                   home.string(), granted.string(), granted.string(), granted.string())},
      {"its script outside every grant", chat, python(home / "servers" / "notes.py"), ""},
      {"started in the daemon's own folder", chat,
       placed_server({"notes", "python3", {"notes.py"}}, chat), ""},
      {"its script in a hidden entry of a home granted whole",
       {edit(home)},
       python(home / ".local" / "notes.py"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentReach reach(c.rules, tree.places());
    const auto said = own_server_refusal(reach, c.server, project);
    // The agent hears of the person's server; the person is spoken to.
    const auto in_voice = [&](std::string_view server, std::string_view own) {
      if (c.refused.empty()) return std::string();
      auto line = fmt::format("{} 'notes' not started: {}", server, c.refused);
      for (auto at = line.find("{own}"); at != std::string::npos; at = line.find("{own}")) {
        line.replace(at, 5, own);
      }
      return line;
    };
    EXPECT_EQ(said.agent, in_voice("MCP server", "the user's own"));
    EXPECT_EQ(said.person, in_voice("Your MCP server", "your own"));
  }
}

}  // namespace
}  // namespace zembric::agent_reach
