#include "runner/workdir_context.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace zembric::runner {
namespace {

namespace fs = std::filesystem;

TEST(AgentFileStemTest, KeepsOnlySafeCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"code reviewer", "code_reviewer"},
      {"a.b/c\\d:e_f", "a_b_c_d_e_f"},
      {"caf\u00e9-x", "caf_-x"},
      {"../x", "___x"},
      {"", ""},
      {"Ab-9", "Ab-9"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(sanitize_agent_file_stem(name), stem) << name;
}

TEST(SystemPromptTest, JoinsTheNonEmptySections) {
  protocol::SystemInstructions only_gemini;
  only_gemini.gemini_md = "g";
  EXPECT_EQ(build_system_prompt(only_gemini), "# GEMINI.md\n\ng");
  auto two = only_gemini;
  two.claude_md = "c";
  EXPECT_EQ(build_system_prompt(two), "# Project CLAUDE.md\n\nc\n\n---\n\n# GEMINI.md\n\ng");
  EXPECT_FALSE(build_system_prompt({}));
}

TEST(HistoryPreambleTest, FencesThePriorConversation) {
  std::vector<protocol::HistoryMessage> history{{"user", "", std::nullopt, std::nullopt},
                                                {"assistant", "hi", std::nullopt, std::nullopt}};
  EXPECT_EQ(prepend_history(history, "P"),
            "[Prior conversation:]\nuser: \n\nassistant: hi\n\n[End prior conversation.]\n\nP");
  EXPECT_EQ(prepend_history({}, "P"), "P");
}

// Every file lands inside the work folder, agents in both folders whatever
// the backend, the later of two colliding names winning.
TEST(ApplyContextBundleTest, WritesOnlyInsideTheWorkFolder) {
  test::TempDir root;
  const auto work = root.path() / "work";
  fs::create_directories(work);
  protocol::ContextBundle bundle;
  bundle.system_instructions.claude_md = "rules";
  bundle.agents = {
      {"../../evil", "E", ""}, {"a b", "first", ""}, {"a.b", "second", ""}, {"", "skipped", ""}};
  const auto context = apply_context_bundle_to_workdir("P", bundle, work);
  EXPECT_EQ(context.prompt, "P");
  ASSERT_TRUE(context.system_prompt_file);
  EXPECT_EQ(*context.system_prompt_file, work / "zembric-system-prompt.md");
  EXPECT_EQ(test::read_file(work / "zembric-system-prompt.md"), "# Project CLAUDE.md\n\nrules");
  for (auto folder : {".claude/agents", ".gemini/agents"}) {
    EXPECT_EQ(test::read_file(work / folder / "a_b.md"), "second");
    EXPECT_EQ(test::read_file(work / folder / "______evil.md"), "E");
  }
  std::size_t outside = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (!entry.path().string().starts_with(work.string())) ++outside;
  }
  EXPECT_EQ(outside, 0u);
}

TEST(ApplyContextBundleTest, NothingToWriteLeavesNoFiles) {
  test::TempDir work;
  test::write_file(work.path() / "zembric-system-prompt.md", "old");
  const auto context = apply_context_bundle_to_workdir("P", protocol::ContextBundle{}, work.path());
  EXPECT_FALSE(context.system_prompt_file);
  EXPECT_FALSE(fs::exists(work.path() / ".claude"));
  EXPECT_FALSE(fs::exists(work.path() / ".gemini"));
  EXPECT_EQ(apply_context_bundle_to_workdir("P", std::nullopt, work.path()).prompt, "P");
}

}  // namespace
}  // namespace zembric::runner
