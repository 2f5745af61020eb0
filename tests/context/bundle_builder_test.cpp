#include "context/bundle_builder.hpp"

#include <gtest/gtest.h>

#include "context/session_transcript.hpp"
#include "fixture_tree.hpp"
#include "mcp/hook_registry.hpp"
#include "support/run_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;
using fixtures::FixtureTree;
using fixtures::LogCapture;

const fs::path kGolden = fs::path(ZEMBRIC_TEST_DATA_DIR) / "fixture_bundle.json";

// A set-up with one of every source; texts hold a tab, quotes and non-ASCII
// characters so that both JSON writers meet escapes.
void write_fixture(const FixtureTree& tree) {
  tree.put("home/work/proj/CLAUDE.md", "# Project\n\tUse \"tabs\" — café\n");
  tree.put("home/.claude/CLAUDE.md", "user rules");
  tree.put("home/work/AGENTS.md", "agents file");
  tree.put("home/.gemini/GEMINI.md", "gemini user");
  tree.put(
      "home/.claude/mcp.json",
      R"({"mcpServers":{"docs":{"url":"https://docs.example"},"files":{"command":"fs-server"}}})");
  tree.put("home/work/proj/.mcp.json",
           R"({"mcpServers":{"files":{"command":"fs","args":["."]},"secret":{"command":"s"}}})");
  tree.put(
      "home/.claude/settings.json",
      R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint.sh","timeout":10}]}]}})");
  tree.put("home/.claude/skills/review/SKILL.md", "---\nname: review\n---\n## Review diffs\n");
  tree.put("home/work/proj/.claude/commands/ship.md", "---\nargs: env\n---\nShip it.\n");
  tree.put("home/.claude/agents/planner.md", "name: \"Planner\"\nPlans.\n");
  tree.put("home/.gemini/agents/hidden.md", "name: hidden\n");
  const std::string transcript =
      R"({"type":"user","message":{"content":"hello"},"timestamp":"2026-12-01T09:00:00Z"})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]},"timestamp":"2026-12-01T09:00:01.5Z"})"
      "\n";
  tree.put(
      fs::path("home/.claude/projects") / encode_project_dir_name(tree.project()) / "sess-1.jsonl",
      transcript);
}

BundleSources fixture_sources(const FixtureTree& tree) {
  BundleSources sources;
  sources.home = tree.home();
  sources.policy.default_stance = mcp::McpStance::prompt;
  sources.policy.servers = {{"docs", mcp::McpServerRule::allow}};
  sources.travel_blocks = {.mcp_servers = {"secret"}, .agents = {"hidden"}};
  sources.now = [] { return util::parse_rfc3339("2026-12-14T12:00:00Z"); };
  // The fixture's project commands are trusted; project_trust_test has the
  // untrusted ones.
  sources.project_commands_trusted = [](std::string_view, std::string_view) { return true; };
  return sources;
}

BundleBuildOptions fixture_options(const FixtureTree& tree) {
  return {.cwd = tree.project(),
          .client = {.kind = "ctx-show", .version = "0.4.15", .session_id = "sess-1"},
          .session_id = "sess-1"};
}

TEST(BundleBuilder, FixtureTreeMatchesTheGoldenBundleAndPythonAgreesOnItsHash) {
  FixtureTree tree;
  write_fixture(tree);
  mcp::HookRegistry registry;
  BuiltBundle built =
      collect_context_bundle(fixture_options(tree), fixture_sources(tree), registry);
  EXPECT_EQ(built.bundle.workdir.root, tree.project().string());
  EXPECT_EQ(built.bundle.workdir.project_name, "proj");
  built.bundle.workdir.root = "/fixture/home/work/proj";  // the temporary folder differs per run

  const std::string text = protocol::write_context_bundle(built.bundle);
  if (std::getenv("ZEMBRIC_UPDATE_GOLDEN") != nullptr) test::write_file(kGolden, text);
  EXPECT_EQ(text, test::read_file(kGolden));

  const auto python =
      test::run_process({"/usr/bin/python3", "-c",
                         "import hashlib, json, sys\n"
                         "value = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                         "text = json.dumps(value, separators=(',', ':'), ensure_ascii=False)\n"
                         "print(hashlib.sha256(text.encode('utf-8')).hexdigest(), end='')\n",
                         kGolden.string()});
  ASSERT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(python.out, protocol::context_bundle_sha256(built.bundle));

  // The definitions stay home, exactly for the servers that travel; the
  // project's server starts in its project's folder.
  ASSERT_EQ(built.mcp_definitions.size(), 2u);
  EXPECT_EQ(built.mcp_definitions.at("files"),
            (nlohmann::json{{"command", "fs"}, {"args", {"."}}, {"cwd", tree.project().string()}}));
  ASSERT_EQ(registry.hooks.size(), 1u);
  EXPECT_EQ(registry.hooks.begin()->second.command, "lint.sh");
}

TEST(BundleBuilder, WithoutAHomeOnlyProjectSourcesAreRead) {
  FixtureTree tree;
  write_fixture(tree);
  BundleSources sources = fixture_sources(tree);
  sources.home = std::nullopt;
  mcp::HookRegistry registry;
  const auto built = collect_context_bundle(fixture_options(tree), std::move(sources), registry);
  const auto& bundle = built.bundle;
  EXPECT_EQ(bundle.system_instructions.user_global, "");
  EXPECT_EQ(bundle.system_instructions.gemini_md, "");
  EXPECT_TRUE(bundle.conversation_history.empty());
  ASSERT_EQ(bundle.mcp_catalog.size(), 1u);
  EXPECT_EQ(bundle.mcp_catalog[0].name, "files");
  // The walk to the root finds the home folder's settings and skills as project files.
  EXPECT_EQ(bundle.hook_catalog.size(), 1u);
  EXPECT_EQ(bundle.skills.size(), 1u);
  EXPECT_EQ(bundle.slash_commands.size(), 1u);
  EXPECT_TRUE(bundle.agents.size() == 1 && bundle.agents[0].name == "Planner");
}

TEST(BundleBuilder, AtTheHomeFolderProjectSkillsAndAgentsAreNotLookedFor) {
  FixtureTree tree;
  write_fixture(tree);
  BundleBuildOptions options = fixture_options(tree);
  options.cwd = tree.home();
  options.session_id.reset();
  mcp::HookRegistry registry;
  const auto built = collect_context_bundle(std::move(options), fixture_sources(tree), registry);
  // User-level skills and agents only, each once.
  EXPECT_EQ(built.bundle.skills.size(), 1u);
  EXPECT_EQ(built.bundle.agents.size(), 1u);
  EXPECT_EQ(built.bundle.hook_catalog.size(), 1u);
  EXPECT_EQ(built.bundle.workdir.project_name, "home");
}

TEST(BundleBuilder, EveryBuildRewritesTheHookRegistryAndKeepsFirstSeen) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  fs::create_directories(home.path() / ".claude");
  test::write_file(home.path() / ".claude" / "settings.json",
                   R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"bell"}]}]}})");
  const fs::path project = home.path() / "proj";
  fs::create_directories(project);
  BundleBuildOptions options;
  options.cwd = project;
  options.client = {.kind = "ctx-configure", .version = "0.4.15", .session_id = std::nullopt};

  const auto first = build_context_bundle(options);
  ASSERT_EQ(first.bundle.hook_catalog.size(), 1u);
  const fs::path registry_file = mcp::hook_registry_path();
  const auto stored = mcp::load_hook_registry();
  ASSERT_EQ(stored.hooks.size(), 1u);
  fs::remove(registry_file);

  const auto second = build_context_bundle(options);
  EXPECT_TRUE(fs::exists(registry_file));
  EXPECT_EQ(second.bundle.hook_catalog, first.bundle.hook_catalog);
  EXPECT_EQ(second.bundle.workdir.project_name, "proj");
}

TEST(BundleBuilder, ABuildThatFindsNoHookLeavesTheRegistryFileAlone) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  const fs::path project = home.path() / "proj";
  fs::create_directories(project);
  BundleBuildOptions options;
  options.cwd = project;
  options.client = {.kind = "cli-chat", .version = "0.4.15", .session_id = std::nullopt};

  const auto built = build_context_bundle(options);
  EXPECT_TRUE(built.bundle.hook_catalog.empty());
  EXPECT_FALSE(fs::exists(mcp::hook_registry_path()));
}

TEST(BundleBuilder, ProjectNameOfTheFolder) {
  EXPECT_EQ(project_name_of("/a/b/"), "b");
  EXPECT_EQ(project_name_of("/"), "");
  EXPECT_EQ(project_name_of("a/.."), "");
  EXPECT_EQ(project_name_of("/a/\xff"), "");
  // "." stands for the folder it names.
  const auto here = fs::current_path().filename().string();
  EXPECT_EQ(project_name_of("."), here);
  EXPECT_EQ(project_name_of("./"), here);
  EXPECT_EQ(project_name_of("/a/b/."), "b");
  EXPECT_EQ(project_name_of("a/."), "a");
  EXPECT_EQ(project_name_of("/."), "");
}

}  // namespace
}  // namespace zembric::context
