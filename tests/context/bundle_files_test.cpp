#include "context/bundle_files.hpp"

#include <gtest/gtest.h>

#include "fixture_tree.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;
using fixtures::FixtureTree;
using fixtures::LogCapture;

TEST(NearestLookups, FirstMatchingAncestorWinsAndFoldersDoNotCountAsFiles) {
  FixtureTree tree;
  tree.put("home/CLAUDE.md", "home level");
  tree.folder("home/work/CLAUDE.md");  // a folder of that name is passed over
  tree.put("home/work/proj/AGENTS.md", "project level");
  tree.put("home/.claude/settings.json", "{}");
  tree.folder("home/work/.claude/commands");

  EXPECT_EQ(find_nearest_file(tree.project(), "CLAUDE.md"), tree.home() / "CLAUDE.md");
  EXPECT_EQ(find_nearest_file(tree.project(), "AGENTS.md"), tree.project() / "AGENTS.md");
  EXPECT_EQ(find_nearest_file(tree.project(), "GEMINI.md"), std::nullopt);
  EXPECT_EQ(find_nearest_file(tree.project(), fs::path(".claude") / "settings.json"),
            tree.home() / ".claude" / "settings.json");
  EXPECT_EQ(find_nearest_folder(tree.project() / "", fs::path(".claude") / "commands"),
            tree.root() / "home/work/.claude/commands");
}

TEST(NearestLookups, BelowHomeNeverExaminesHomeButWalksToTheRootWithoutOne) {
  FixtureTree tree;
  tree.folder("home/.claude/skills");
  tree.folder(".claude/agents");  // above home

  EXPECT_EQ(find_project_folder_below_home(tree.project(), ".claude", "skills", tree.home()),
            std::nullopt);
  EXPECT_EQ(find_project_folder_below_home(tree.home(), ".claude", "skills", tree.home() / ""),
            std::nullopt);
  EXPECT_EQ(find_project_folder_below_home(tree.project(), ".claude", "skills", std::nullopt),
            tree.home() / ".claude" / "skills");
  EXPECT_EQ(find_project_folder_below_home(tree.project(), ".claude", "agents", std::nullopt),
            tree.root() / ".claude" / "agents");

  tree.folder("home/work/proj/.claude/skills");
  EXPECT_EQ(find_project_folder_below_home(tree.project(), ".claude", "skills", tree.home()),
            tree.project() / ".claude" / "skills");
}

TEST(NearestLookups, SymlinksAreFollowedToFilesAndFolders) {
  FixtureTree tree;
  const fs::path target = tree.put("elsewhere/notes.md", "linked");
  tree.folder("home/work/proj");
  fs::create_symlink(target, tree.project() / "CLAUDE.md");
  fs::create_symlink(tree.project() / "missing", tree.project() / "AGENTS.md");  // dangling

  EXPECT_EQ(find_nearest_file(tree.project(), "CLAUDE.md"), tree.project() / "CLAUDE.md");
  EXPECT_EQ(find_nearest_file(tree.project(), "AGENTS.md"), std::nullopt);
}

struct CapCase {
  std::string name;
  std::string content;
  std::uint64_t cap;
  std::string expected;
  bool warns;
};

class CappedReadTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(CappedReadTest, CutsOnlyWhatIsLongerThanTheCap) {
  FixtureTree tree;
  LogCapture logs;
  const fs::path file = tree.put("f.md", GetParam().content);
  EXPECT_EQ(read_capped_text_file(file, GetParam().cap), GetParam().expected);
  EXPECT_EQ(logs.contains("WARN", "file exceeds max_bytes — truncating"), GetParam().warns);
}

const std::string kMarker(kTruncationMarker);

INSTANTIATE_TEST_SUITE_P(
    Cases, CappedReadTest,
    ::testing::Values(CapCase{"ExactlyTheCap", "abcd", 4, "abcd", false},
                      CapCase{"OneByteOver", "abcde", 4, "abcd" + kMarker, true},
                      // "é" is two bytes: a cut inside it keeps the text valid UTF-8.
                      CapCase{"CutInsideCharacter", "ab\xc3\xa9z", 3, "ab" + kMarker, true},
                      CapCase{"EmptyFile", "", 0, "", false}),
    [](const auto& info) { return info.param.name; });

TEST(CappedRead, UnreadableOrInvalidTextIsEmptyWithAWarning) {
  FixtureTree tree;
  LogCapture logs;
  EXPECT_EQ(read_capped_text_file(tree.put("bad.md", "ok\xff"), 100), "");
  EXPECT_EQ(read_capped_text_file(tree.root() / "missing.md", 100), "");
  EXPECT_EQ(logs.messages("WARN"),
            (std::vector<std::string>{"failed to read file", "failed to read file"}));
  EXPECT_EQ(kTruncationMarker.size(), 47u);
}

}  // namespace
}  // namespace zembric::context
