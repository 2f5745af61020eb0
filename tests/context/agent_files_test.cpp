/*
 * Checks how skills, slash commands and agents are read from folders and cut down to what a bundle
 * may carry. Table tests cover the text parsers first; the later tests write files into a
 * FixtureTree, run a collect function over each folder into a shared map, and pass skills and
 * commands on to a capping function. The order of the collect calls matters for skills, since a
 * later folder replaces entries of the same name.
 */
#include "context/agent_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/bundle_files.hpp"
#include "fixture_tree.hpp"
#include "protocol/context_bundle.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;
using fixtures::FixtureTree;
using fixtures::LogCapture;

struct DescriptionCase {
  std::string name;
  std::string text;
  std::optional<std::string> description;
};

class SkillDescriptionTest : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(SkillDescriptionTest, FirstContentLineOutsideFrontMatter) {
  EXPECT_EQ(skill_description(GetParam().text), GetParam().description);
}

// Front matter is recognised only when the dashes are on the very first line; after a blank line
// "---" is content. The cut is made at 200 bytes but never inside a character: with 199 letters
// before a two-byte "é", byte 200 would split it, so the whole character is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkillDescriptionTest,
    ::testing::Values(
        DescriptionCase{"FrontMatterIsSkipped",
                        "---\ndescription: from front matter\n---\n\nBody line\n", "Body line"},
        DescriptionCase{"HeadingMarksGo", "\n\n## Review code  \r\nmore", "Review code"},
        DescriptionCase{"BareHashesAreNotADescription", "###\n# \nreal", "real"},
        DescriptionCase{"UnclosedFrontMatter", "---\nname: x\n", std::nullopt},
        DescriptionCase{"LaterDashesAreContent", "\n---\n", "---"},
        DescriptionCase{"Empty", "", std::nullopt},
        DescriptionCase{"LongLineIsCut", std::string(250, 'd'), std::string(200, 'd') + "..."},
        DescriptionCase{"CutInsideCharacter", std::string(199, 'd') + "\xc3\xa9",
                        std::string(199, 'd') + "..."}),
    [](const auto& info) { return info.param.name; });

struct CommandCase {
  std::string name;
  std::string text;
  nlohmann::json frontmatter;
  std::string body;
};

class SlashCommandSplitTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SlashCommandSplitTest, SplitsFrontMatterFromBody) {
  const auto entry = split_slash_command("cmd", GetParam().text);
  EXPECT_EQ(entry.frontmatter, GetParam().frontmatter);
  EXPECT_EQ(entry.body, GetParam().body);
}

// An empty object, not null: the JSON library treats the two as different, so an entry without
// front matter must hold an object to compare equal.
const nlohmann::json kNoFrontMatter = nlohmann::json::object();

// The block ends at the first line beginning with three dashes, so "----b" closes it and leaves
// "-b". Line feeds before the body are dropped but a carriage return is not, which is why the CRLF
// body starts with "\r\n". Without a closing line, or with nothing between the two markers, the
// whole text stays in the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlashCommandSplitTest,
    ::testing::Values(
        CommandCase{"Closed", "---\nargs: x\n---\n\nDo it\n", {{"_raw", "args: x"}}, "Do it\n"},
        CommandCase{"Unclosed", "---\nargs: x\nDo it", kNoFrontMatter, "---\nargs: x\nDo it"},
        CommandCase{"TwoDashLinesOnly", "---\n---\nbody", kNoFrontMatter, "---\n---\nbody"},
        CommandCase{"EmptyFrontMatter", "---\nx\n---", {{"_raw", "x"}}, ""},
        CommandCase{"CrlfKeepsCarriageReturn", "---\r\na\r\n---\r\nb", {{"_raw", "a\r"}}, "\r\nb"},
        CommandCase{"FourDashesClose", "---\na\n----b\nc", {{"_raw", "a"}}, "-b\nc"},
        CommandCase{"NoMarker", "plain", kNoFrontMatter, "plain"}),
    [](const auto& info) { return info.param.name; });

struct AgentNameCase {
  std::string name;
  std::string text;
  std::optional<std::string> agent_name;
};

class AgentNameTest : public ::testing::TestWithParam<AgentNameCase> {};

TEST_P(AgentNameTest, NameLineAmongTheFirstTwenty) {
  EXPECT_EQ(agent_name_line(GetParam().text), GetParam().agent_name);
}

std::string lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line\n";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentNameTest,
    ::testing::Values(AgentNameCase{"Quoted", "---\nname: \"Code Reviewer\"\n", "Code Reviewer"},
                      AgentNameCase{"EmptyValueKeepsLooking", "name:\n  name: b", "b"},
                      AgentNameCase{"CaseSensitive", "Name: x", std::nullopt},
                      AgentNameCase{"LineTwenty", lines(19) + "name: late", "late"},
                      AgentNameCase{"LineTwentyOne", lines(20) + "name: late", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(Skills, ProjectReplacesUserAndHashesTheCappedText) {
  FixtureTree tree;
  LogCapture logs;
  tree.put("user/review/SKILL.md", "# User review");
  tree.put("proj/review/SKILL.md", "# Project review");
  // Ten bytes over the cap, so the hash covers only the first kSkillTextCap bytes. The "exact"
  // skill sits right on the cap and must not be cut, which the single warning expected below
  // confirms.
  tree.put("user/big/SKILL.md", std::string(kSkillTextCap + 10, 'a'));
  tree.put("user/exact/SKILL.md", std::string(kSkillTextCap, 'b'));
  tree.folder("user/empty");
  tree.put("user/not-a-folder", "x");

  SkillMap skills;
  // Both folders hold a "review" skill; the project folder is collected second, so its text wins.
  // The absent folder is no error and leaves only a debug message.
  collect_skills(tree.root() / "user", skills);
  collect_skills(tree.root() / "proj", skills);
  collect_skills(tree.root() / "absent", skills);
  const auto list = capped_skills(std::move(skills));

  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "big");
  EXPECT_EQ(list[0].sha256, protocol::sha256_hex(std::string(kSkillTextCap, 'a')));
  EXPECT_EQ(list[1].sha256, protocol::sha256_hex(std::string(kSkillTextCap, 'b')));
  EXPECT_EQ(list[2], (protocol::SkillEntry{.name = "review",
                                           .sha256 = protocol::sha256_hex("# Project review"),
                                           .description = "Project review"}));
  EXPECT_EQ(logs.messages("WARN"),
            std::vector<std::string>{"skill body exceeds cap — truncating before hash"});
  EXPECT_TRUE(logs.contains("DEBUG", "skill dir lacks SKILL.md — skipping"));
  EXPECT_TRUE(logs.contains("DEBUG", "skills dir not present — skipping"));
}

TEST(Skills, OnlyTheFirstHundredByNameTravel) {
  FixtureTree tree;
  LogCapture logs;
  // The numbers are padded to three digits so that name order equals numeric order; the first
  // hundred are then 000 to 099.
  for (int i = 0; i < 150; ++i) tree.put(fmt::format("s/skill{:03}/SKILL.md", i), "x");
  SkillMap skills;
  collect_skills(tree.root() / "s", skills);
  const auto list = capped_skills(std::move(skills));
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.back().name, "skill099");
  EXPECT_TRUE(logs.contains("WARN", "skills catalog hit cap — additional skills not shipped"));
}

TEST(SlashCommands, OnlyMarkdownFilesAndCappedBodies) {
  FixtureTree tree;
  // Only this file and long.md qualify: the extension is case-sensitive and must come last, a bare
  // ".md" has no name to use, and a folder is not read even when its name fits.
  tree.put("c/deploy.md", "---\nx: 1\n---\nship");
  tree.put("c/UPPER.MD", "no");
  tree.put("c/backup.md.bak", "no");
  tree.put("c/.md", "no");
  tree.folder("c/folder.md");
  tree.put("c/long.md", std::string(20000, 'z'));
  for (int i = 0; i < 110; ++i) tree.put(fmt::format("many/c{:03}.md", i), "x");

  SlashCommandMap commands;
  collect_slash_commands(tree.root() / "c", commands);
  auto list = capped_slash_commands(commands);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "deploy");
  EXPECT_EQ(list[0].body, "ship");
  // The marker is added after the capped text, so a cut body is longer than kSlashCommandTextCap
  // by the marker's length.
  EXPECT_EQ(list[1].body, std::string(kSlashCommandTextCap, 'z') + std::string(kTruncationMarker));

  SlashCommandMap many;
  collect_slash_commands(tree.root() / "many", many);
  EXPECT_EQ(capped_slash_commands(std::move(many)).size(), kSlashCommandsPerBundle);
}

TEST(Agents, NamedBySourceWithSizeCapAndBlockedNames) {
  FixtureTree tree;
  tree.put("claude/reviewer.md", "---\nname: \"Code Reviewer\"\n---\nbody");
  tree.put("claude/plain.md", "no name line");
  tree.put("claude/secret.md", "name: secret");
  // "name: exact\n" is 12 bytes, so this file is exactly kAgentFileCap long and is kept. The next
  // prefix is 11 bytes, which makes that file one byte too long, and it is left out entirely
  // instead of being cut.
  tree.put("claude/exact.md", "name: exact\n" + std::string(kAgentFileCap - 12, 'e'));
  tree.put("claude/over.md", "name: over\n" + std::string(kAgentFileCap - 10, 'o'));
  tree.put("gemini/reviewer.md", "name: Code Reviewer");

  AgentMap agents;
  const std::set<std::string> blocked{"secret"};
  collect_agents(tree.root() / "claude", "claude", blocked, agents);
  collect_agents(tree.root() / "gemini", "gemini", blocked, agents);
  std::vector<std::string> keys;
  // The key joins source and agent name, so the same name from claude and gemini gives two
  // entries. An agent without a name line is keyed by its file name without the extension.
  for (const auto& [key, agent] : agents) keys.push_back(key + "=" + agent.source);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude:Code Reviewer=claude", "claude:exact=claude",
                                            "claude:plain=claude", "gemini:Code Reviewer=gemini"}));
  // Unlike a slash command, an agent keeps its front matter in the body.
  EXPECT_EQ(agents.at("claude:Code Reviewer").body, "---\nname: \"Code Reviewer\"\n---\nbody");
}

}  // namespace
}  // namespace zembric::context
