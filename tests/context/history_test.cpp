/*
 * Tests how earlier context is gathered for a session: the instruction files found from a project
 * folder upwards and in the home folder, and the messages read back from a transcript of JSON
 * lines. Each test writes its files into a fresh FixtureTree, calls the reader on them and
 * compares the result. The transcript tests go from the shape of one line, through how many
 * messages are kept and how far the file is read, to how a home folder, a project folder and a
 * session id lead to the file. They share the `line` helper, so a change to the members it writes
 * reaches them all.
 */
#include <gtest/gtest.h>

#include "context/instruction_files.hpp"
#include "context/session_transcript.hpp"
#include "fixture_tree.hpp"
#include "json/io.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;
using fixtures::FixtureTree;
using fixtures::LogCapture;

struct GeminiCase {
  std::string name;
  std::string project;
  std::string user;
  std::string joined;
};

class GeminiJoinTest : public ::testing::TestWithParam<GeminiCase> {};

TEST_P(GeminiJoinTest, HeadingsOnlyWhenBothHaveText) {
  EXPECT_EQ(join_gemini_texts(GetParam().project, GetParam().user), GetParam().joined);
}

// Emptiness decides, not blankness: in "Both" the user text is a single blank, which still brings
// both headings and is kept at the very end. With one side empty the other comes back unchanged,
// without a heading.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiJoinTest,
    ::testing::Values(GeminiCase{"Both", "p", " ",
                                 "# Project GEMINI.md\n\np\n\n---\n\n# User-global GEMINI.md\n\n "},
                      GeminiCase{"ProjectOnly", "p", "", "p"}, GeminiCase{"UserOnly", "", "u", "u"},
                      GeminiCase{"Neither", "", "", ""}),
    [](const auto& info) { return info.param.name; });

// Seen from home/work/proj, AGENTS.md lies in the folder itself, GEMINI.md one level up and
// CLAUDE.md two levels up, so a hit for one name must not end the search for the others.
TEST(InstructionFiles, EachFileIsFoundAtItsOwnLevelAndUserFilesNeedAHome) {
  FixtureTree tree;
  tree.put("home/CLAUDE.md", "grandparent claude");
  tree.put("home/work/proj/AGENTS.md", "agents");
  tree.put("home/work/GEMINI.md", "project gemini");
  tree.put("home/.claude/CLAUDE.md", "user claude");
  tree.put("home/.gemini/GEMINI.md", "user gemini");

  // Both collectors fill the same struct one after the other, so the second has to leave standing
  // what the first wrote.
  protocol::SystemInstructions with_home;
  collect_claude_instructions(tree.project(), tree.home(), 1000, with_home);
  collect_agent_instructions(tree.project(), tree.home(), 1000, with_home);
  EXPECT_EQ(with_home, (protocol::SystemInstructions{
                           .claude_md = "grandparent claude",
                           .user_global = "user claude",
                           .agents_md = "agents",
                           .gemini_md = join_gemini_texts("project gemini", "user gemini")}));

  // Without a home folder the user texts stay empty even though their files exist, and the Gemini
  // text is the project's alone, with no heading, as the join gives for one empty side.
  protocol::SystemInstructions without_home;
  collect_claude_instructions(tree.project(), std::nullopt, 1000, without_home);
  collect_agent_instructions(tree.project(), std::nullopt, 1000, without_home);
  EXPECT_EQ(without_home.user_global, "");
  EXPECT_EQ(without_home.gemini_md, "project gemini");
}

// One transcript line of the given type and message content.
std::string line(std::string_view type, const nlohmann::json& content,
                 std::string_view timestamp = "2026-01-02T03:04:05Z") {
  // `content` is any JSON value, so that a case can pass a string, an array of parts or a number.
  // The line ends in a newline, which lets calls be strung together into a whole transcript.
  nlohmann::json value{{"type", type},
                       {"message", {{"role", type}, {"content", content}}},
                       {"timestamp", timestamp},
                       {"uuid", "ignored"}};
  return value.dump() + "\n";
}

struct LineCase {
  std::string name;
  std::string text;
  std::optional<std::string> content;  // none: the line is passed over
};

class TranscriptLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(TranscriptLineTest, ShapesOneLine) {
  FixtureTree tree;
  const fs::path file = tree.put("t.jsonl", GetParam().text);
  // The limit of 50 is well above the single line in the file, so an empty result can only come
  // from the line being passed over.
  const auto history = read_transcript_tail(file, 50);
  if (GetParam().content) {
    // This has to be an ASSERT: going on after a wrong size would index an empty history.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].content, *GetParam().content);
  } else {
    EXPECT_TRUE(history.empty()) << json::write_text(history);
  }
}

// A string keeps its outer blanks, yet one of blanks alone is no message. In an array the parts
// with text count, "thinking" among them, and the tool call between "before" and "after" leaves no
// gap. A timestamp that can't be parsed drops the line, while a missing one doesn't, as
// "CrlfLineEnd" shows. A repeated key drops the line even when both values agree.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptLineTest,
    ::testing::Values(
        LineCase{"StringContentKeepsItsBlanks", line("user", "  hi  "), "  hi  "},
        LineCase{"BlankStringIsPassedOver", line("user", " \t "), std::nullopt},
        LineCase{"TextPartsAroundAToolCallJoinWithOneNewline",
                 line("assistant",
                      nlohmann::json::array({{{"type", "text"}, {"text", "before"}},
                                             {{"type", "tool_use"}, {"id", "x"}, {"input", {}}},
                                             {{"type", "thinking"}, {"text", "after"}}})),
                 "before\nafter"},
        LineCase{
            "OnlyToolResults",
            line("user", nlohmann::json::array({{{"type", "tool_result"}, {"content", "output"}}})),
            std::nullopt},
        LineCase{"SystemLine", line("system", "boot"), std::nullopt},
        LineCase{"SummaryLine", line("summary", "s"), std::nullopt},
        LineCase{"TypeIsCaseSensitive", line("User", "x"), std::nullopt},
        LineCase{"NullMessage",
                 R"({"type":"user","message":null})"
                 "\n",
                 std::nullopt},
        LineCase{"MessageWithoutContent", R"({"type":"user","message":{"role":"user"}})",
                 std::nullopt},
        LineCase{"NumericContent", line("user", 7), std::nullopt},
        LineCase{"BadTimestamp", line("user", "x", "yesterday"), std::nullopt},
        LineCase{"RepeatedType", R"({"type":"user","type":"user","message":{"content":"x"}})",
                 std::nullopt},
        LineCase{"CrlfLineEnd",
                 R"({"type":"user","message":{"content":"x"}})"
                 "\r\n",
                 "x"},
        LineCase{"NoFinalNewline", R"({"type":"user","message":{"content":"x"}})", "x"},
        LineCase{"InvalidUtf8", "{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}\n",
                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(Transcript, KeepsTheNewestMessagesOldestFirstWithTheirTimes) {
  FixtureTree tree;
  std::string text;
  for (int i = 0; i < 120; ++i) {
    text += line(i % 2 ? "assistant" : "user", "m" + std::to_string(i));
    if (i % 7 == 0) text += "\n  \n";  // blank lines between
  }
  const fs::path file = tree.put("t.jsonl", text);

  // Of m0 to m119 the newest 50 start at 120 - 50 = 70. The blank lines written after each seventh
  // message don't count towards the limit. Even numbers were written as "user" and odd ones as
  // "assistant", which fixes the roles at both ends.
  const auto history = read_transcript_tail(file, 50);
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history.front().content, "m70");
  EXPECT_EQ(history.front().role, "user");
  EXPECT_EQ(history.back().content, "m119");
  EXPECT_EQ(history.back().role, "assistant");
  EXPECT_EQ(history.back().ts, util::parse_rfc3339("2026-01-02T03:04:05Z"));
  EXPECT_FALSE(history.back().tool_calls.has_value());

  // A limit of zero gives nothing, and one above the number of messages gives them all.
  EXPECT_TRUE(read_transcript_tail(file, 0).empty());
  EXPECT_EQ(read_transcript_tail(file, 1000).size(), 120u);
}

TEST(Transcript, StopsReadingOnceTheNewestMessagesAreFound) {
  FixtureTree tree;
  LogCapture logs;
  // A broken head is never reached when the tail holds enough messages; a
  // broken line among the lines read is logged and passed over.
  std::string text = "{not json\n";
  // This line isn't JSON either, so parsing it would add a log line of its own; the count of log
  // lines thus tells how far back the reader went.
  text += std::string(200000, 'x') + "\n";
  for (int i = 0; i < 60; ++i) text += line("user", "m" + std::to_string(i));
  text += "[1,2]\n";
  text += line("user", "last");
  const fs::path file = tree.put("t.jsonl", text);

  // "last" takes one of the 50 places and m59 down to m11 the other 49. The line "[1,2]" between
  // them is valid JSON but no message: it is logged once and takes no place.
  const auto history = read_transcript_tail(file, 50);
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history.front().content, "m11");
  EXPECT_EQ(history.back().content, "last");
  EXPECT_EQ(logs.messages("DEBUG"), std::vector<std::string>{"skipping unparseable session line"});

  // With room for 100 the reader goes on to the start of the file and finds 60 + 1 messages. The
  // capture still holds the one log line of the first read, and this read adds three.
  EXPECT_EQ(read_transcript_tail(file, 100).size(), 61u);
  EXPECT_EQ(logs.messages("DEBUG").size(), 4u);  // "[1,2]", then the two broken head lines
}

TEST(Transcript, LinesSpanningManyReadBlocksArriveWhole) {
  FixtureTree tree;
  // The long message stands between two short ones, so a piece lost or doubled where two blocks
  // meet would show in its text or in the number of messages.
  const std::string long_text(300000, 'y');
  const fs::path file =
      tree.put("t.jsonl", line("user", "first") + line("assistant", long_text) + line("user", "z"));
  const auto history = read_transcript_tail(file, 50);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].content, "first");
  EXPECT_EQ(history[1].content, long_text);
}

TEST(SessionHistory, FindsTheTranscriptByEncodedProjectFolder) {
  FixtureTree tree;
  const std::string folder = encode_project_dir_name(tree.project());
  EXPECT_EQ(folder.find('/'), std::string::npos);
  // The colon and each backslash become a dash of their own, hence the two dashes after the C.
  EXPECT_EQ(encode_project_dir_name("C:\\work\\proj"), "C--work-proj");
  tree.put(fs::path("home/.claude/projects") / folder / "abc-123.jsonl", line("user", "hello"));

  const auto history = read_session_history(tree.home(), tree.project(), "abc-123", 50);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].content, "hello");
  // A session without a transcript gives an empty history rather than an error.
  EXPECT_TRUE(read_session_history(tree.home(), tree.project(), "other", 50).empty());
}

TEST(SessionHistory, RefusesSessionIdsThatWouldLeaveTheTranscriptFolder) {
  FixtureTree tree;
  LogCapture logs;
  // A transcript placed where a crafted id would reach it.
  tree.put("home/.claude/secret.jsonl", line("user", "leaked"));
  const std::string folder = encode_project_dir_name(tree.project());
  tree.put(fs::path("home/.claude/projects") / folder / "ok.jsonl", line("user", "fine"));

  // From the project's transcript folder, "../../secret" leads exactly to the planted file, so
  // that an unchecked id would return "leaked". The NUL case needs its explicit length of 4:
  // without it the string would end at "ok", which is an accepted id.
  for (const std::string& id :
       std::vector<std::string>{"../../secret", "..", "a/b", "a\\b", std::string("ok\0x", 4), ""}) {
    EXPECT_FALSE(is_plain_session_id(id)) << id;
    EXPECT_TRUE(read_session_history(tree.home(), tree.project(), id, 50).empty()) << id;
  }
  // A dot inside an id is fine; only ids such as ".." are refused. Reading "ok" then shows that
  // the empty results above came from the ids and not from a wrong folder.
  EXPECT_TRUE(is_plain_session_id("5f0c-uuid.v2"));
  EXPECT_EQ(read_session_history(tree.home(), tree.project(), "ok", 50).size(), 1u);
}

}  // namespace
}  // namespace zembric::context
