// Where the person's own MCP server starts when its definition names no
// folder: never where the agent may write, nor below a folder where it may
// write what a launcher reads on its way up.

#include "agent_reach/own_servers.hpp"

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
      {"a link that leads to home", {edit(tree.root / "home-link")}, root},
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
      "tools/notes_mcp.py not found: the server starts in ~/.zembric/mcp-servers; give it a cwd";

  const auto printed = test_grants::context_show_printed(project);
  EXPECT_NE(printed.find("  MCP catalog         1 servers, 0 tools total\n"
                         "    read from: ~/.claude.json\n"
                         "    [ask] notes (stdio, 0 tools)\n"
                         "      no tools: " +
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
  EXPECT_EQ(failure, why);
}

}  // namespace
}  // namespace zembric::agent_reach
