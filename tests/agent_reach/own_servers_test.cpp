// Where the person's own MCP server starts when its definition names no
// folder: never where the agent may write, nor below a folder where it may
// write what a launcher reads on its way up.

#include "agent_reach/own_servers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reach_home.hpp"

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

}  // namespace
}  // namespace zembric::agent_reach
