/*
 * Tests the listing of what a home folder sets up for Claude and Gemini: MCP servers, agents and
 * skills as catalog items, and the servers again as specs for starting them. The tests write
 * settings below "h" and pass that folder, or let it be found through the environment.
 */
#include "context/local_catalog.hpp"

#include <gtest/gtest.h>

#include "fixture_tree.hpp"

namespace zembric::context {
namespace {

using fixtures::FixtureTree;

TEST(LocalCatalog, ServersByNameThenAgentsThenSkillsNothingMerged) {
  FixtureTree tree;
  tree.put("h/.claude.json", R"({"mcpServers":{"zeta":{"command":"z"},"alpha":{"url":"u"}}})");
  tree.put("h/.gemini/settings.json", R"({"mcpServers":{"alpha":{}}})");
  tree.put("h/.claude/agents/reviewer.md", "---\nname: \"Code Reviewer\"\ndescription: reads\n");
  tree.put("h/.claude/agents/notes.txt", "name: ignored");
  tree.put("h/.gemini/agents/empty.md", "name:\n");
  tree.put("h/.claude/skills/pdf.tools/SKILL.md", "# PDF");
  tree.folder("h/.claude/skills/no-skill-file");
  tree.put("h/.agents/skills/g/SKILL.md", "name: gem\ndescription: \"x\"");

  // Both "alpha" servers stay, one per source. The skill without a name of its own takes its
  // folder's name up to the dot, "pdf". The .txt file, the agent with an empty name and the folder
  // without SKILL.md give no item.
  const std::vector<LocalCatalogItem> expected{
      {"alpha", "mcp", "claude", ""}, {"zeta", "mcp", "claude", ""},
      {"alpha", "mcp", "gemini", ""}, {"Code Reviewer", "agent", "claude", "reads"},
      {"pdf", "skill", "claude", ""}, {"gem", "skill", "gemini", "x"}};
  EXPECT_EQ(collect_local_catalog(tree.root() / "h"), expected);
}

TEST(LocalCatalog, FrontMatterValueAmongTheFirstFortyLines) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line\n";
  EXPECT_EQ(frontmatter_value(text + "name: late", "name"), std::nullopt);
  // Blanks, quotes and the carriage return are trimmed, and the first match wins. The colon must
  // follow the key directly; an empty value is still a value, unlike a missing key.
  EXPECT_EQ(frontmatter_value("  name:  \"A\"\"  \r\nname: B", "name"), "A");
  EXPECT_EQ(frontmatter_value("name : spaced", "name"), std::nullopt);
  EXPECT_EQ(frontmatter_value("name:", "name"), "");
}

TEST(LocalCatalog, ServerSpecsKeepOnlyStringArgsAndEnv) {
  FixtureTree tree;
  tree.put("h/.claude.json", R"({"mcpServers":{
    "local":{"command":"node","args":["a",1,"b"],"env":{"K":"v","N":2}},
    "remote":{"url":"https://x"},
    "odd":[1]}})");
  tree.put("h/.gemini/settings.json",
           R"({"mcpServers":{"local":{"command":"other","cwd":"run"}}})");
  const auto specs = collect_local_stdio_mcp_servers(tree.root() / "h");
  // Claude's three come first, sorted by name, then Gemini's. "odd" keeps its place although its
  // definition is an array; it merely has no command.
  ASSERT_EQ(specs.size(), 4u);
  EXPECT_EQ(specs[0], (LocalMcpServerSpec{.name = "local",
                                          .source = "claude",
                                          .command = "node",
                                          .args = {"a", "b"},
                                          .env = {{"K", "v"}},
                                          .url = std::nullopt}));
  EXPECT_EQ(specs[1].name, "odd");
  EXPECT_EQ(specs[1].command, std::nullopt);
  EXPECT_EQ(specs[2].url, "https://x");
  EXPECT_EQ(specs[3].source, "gemini");
  // A working folder is taken against its file's folder.
  EXPECT_EQ(specs[3].folder, (tree.root() / "h" / ".gemini" / "run").string());
}

TEST(LocalCatalog, HomeFromUserProfileThenHome) {
  FixtureTree tree;
  tree.put("h/.claude.json", R"({"mcpServers":{"a":{}}})");
  {
    // HOME points nowhere here, so the one item found proves that USERPROFILE is asked first.
    test::ScopedEnv profile("USERPROFILE", (tree.root() / "h").string());
    test::ScopedEnv home("HOME", "/nonexistent");
    EXPECT_EQ(collect_local_catalog().size(), 1u);
  }
  {
    test::ScopedEnv profile("USERPROFILE", std::nullopt);
    test::ScopedEnv home("HOME", (tree.root() / "h").string());
    EXPECT_EQ(collect_local_stdio_mcp_servers().size(), 1u);
  }
  test::ScopedEnv profile("USERPROFILE", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(catalog_home_folder(), std::nullopt);
  EXPECT_TRUE(collect_local_catalog().empty());
}

TEST(LocalCatalog, ItemJsonLeavesOutAnEmptyDescription) {
  // The keys come out in alphabetical order because nlohmann's default object sorts them.
  EXPECT_EQ(catalog_item_to_json({"n", "mcp", "claude", ""}).dump(),
            R"({"name":"n","source":"claude","type":"mcp"})");
  EXPECT_EQ(catalog_item_to_json({"n", "skill", "gemini", "d"}).dump(),
            R"({"description":"d","name":"n","source":"gemini","type":"skill"})");
}

}  // namespace
}  // namespace zembric::context
