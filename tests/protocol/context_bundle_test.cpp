// The context bundle: canonical compact form and hash against fixture files,
// the indented form, defaults and omissions, time forms.

#include "protocol/context_bundle.hpp"

#include <gtest/gtest.h>

#include "printing.hpp"
#include "record_cases.hpp"
#include "test_data.hpp"

namespace zembric::protocol {
namespace {

using test::read_data;

// data/context_bundle.input.json holds control characters, U+007F, non-ASCII
// text, escaped slashes, unsorted schema keys, non-integer doubles, offset and
// fractional times, standard UUID forms in other spellings and unknown members.
class ContextBundleFixtureTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so input has to stay above canonical, whose
  // initialiser writes it out. GoogleTest builds a new fixture object for each test, so a test
  // that changed either member would not affect the next one.
  ContextBundle input = read_context_bundle(read_data("context_bundle.input.json"));
  std::string canonical =
      test::golden("context_bundle.canonical.json", write_context_bundle(input));
};

TEST_F(ContextBundleFixtureTest, InputWritesTheCanonicalGolden) {
  EXPECT_EQ(write_context_bundle(input), canonical);
}

// Equality with input shows that reading the canonical text gives the same bundle. The second
// write then shows that reading and writing that text is stable to the byte, which the hash
// depends on.
TEST_F(ContextBundleFixtureTest, CanonicalGoldenRoundTripsByteForByte) {
  const auto bundle = read_context_bundle(canonical);
  EXPECT_EQ(bundle, input);
  EXPECT_EQ(write_context_bundle(bundle), canonical);
}

// The digest file starts with 64 hex digits followed by the file name, hence the substr. The
// expected digest is read and not computed here, so a change to the canonical text needs a new
// .sha256 file as well as a new golden file.
TEST_F(ContextBundleFixtureTest, HashEqualsSha256sumOfTheGoldenFile) {
  // context_bundle.canonical.json.sha256 is the output of `sha256sum`.
  const auto expected = read_data("context_bundle.canonical.json.sha256").substr(0, 64);
  EXPECT_EQ(context_bundle_sha256(read_context_bundle(canonical)), expected);
  // The input file spells the same content differently, yet gives the same digest, so the hash
  // follows the content of the bundle and not the text it was read from.
  EXPECT_EQ(context_bundle_sha256(input), expected);
}

TEST_F(ContextBundleFixtureTest, IndentedFormHasTheSameContentAndAnotherHash) {
  const auto indented =
      test::golden("context_bundle.indented.json", write_context_bundle_indented(input));
  EXPECT_EQ(write_context_bundle_indented(input), indented);
  EXPECT_EQ(read_context_bundle(indented), input);
  // sha256_hex hashes the indented text as it stands, while context_bundle_sha256 takes the
  // bundle. The added whitespace alone changes the digest, so hashing an indented file does not
  // give the hash of its bundle.
  EXPECT_NE(sha256_hex(indented), context_bundle_sha256(input));
}

// Leaves out everything that has a default. The table below shows that dropping client is refused,
// so this text cannot lose that member.
const std::string kMinimal =
    R"({"bundle_version":"1.0","created_at":"2025-01-02T03:04:05Z","client":{"kind":"cli-chat","version":"0.4.15"}})";

TEST(ContextBundleTest, MinimalBundleWritesEveryMemberButTheSessionIds) {
  const auto bundle = read_context_bundle(kMinimal);
  EXPECT_EQ(bundle.session_id, std::nullopt);
  // Absent text members come out as empty strings and absent lists as empty arrays. The session
  // ids of the bundle and of the client are the exception: they are left out altogether, not
  // written as null.
  EXPECT_EQ(
      write_context_bundle(bundle),
      R"({"bundle_version":"1.0","created_at":"2025-01-02T03:04:05Z",)"
      R"("client":{"kind":"cli-chat","version":"0.4.15"},)"
      R"("system_instructions":{"claude_md":"","user_global":"","agents_md":"","gemini_md":""},)"
      R"("conversation_history":[],"mcp_catalog":[],"hook_catalog":[],"skills":[],)"
      R"("slash_commands":[],"agents":[],"workdir":{"root":"","project_name":""}})");
}

TEST(ContextBundleTest, IndentedLayout) {
  auto bundle = read_context_bundle(kMinimal);
  // The two empty optionals must leave no line in the message object, which therefore shows just
  // role and content below.
  bundle.conversation_history.push_back({"user", "hi", std::nullopt, std::nullopt});
  // The raw string keeps its line breaks and spaces, so reindenting it with the surrounding code
  // would break the comparison. Each level adds two spaces, empty arrays stay on one line as [],
  // and no newline follows the last brace.
  EXPECT_EQ(write_context_bundle_indented(bundle), R"({
  "bundle_version": "1.0",
  "created_at": "2025-01-02T03:04:05Z",
  "client": {
    "kind": "cli-chat",
    "version": "0.4.15"
  },
  "system_instructions": {
    "claude_md": "",
    "user_global": "",
    "agents_md": "",
    "gemini_md": ""
  },
  "conversation_history": [
    {
      "role": "user",
      "content": "hi"
    }
  ],
  "mcp_catalog": [],
  "hook_catalog": [],
  "skills": [],
  "slash_commands": [],
  "agents": [],
  "workdir": {
    "root": "",
    "project_name": ""
  }
})");
}

TEST(ContextBundleTest, SessionIdChangesTheHash) {
  auto bundle = read_context_bundle(kMinimal);
  const auto without = context_bundle_sha256(bundle);
  // A version 4 UUID is random, so the digest differs from run to run. That is why the test checks
  // inequality and the shape of the digest, 64 lower-case hex digits, and not a fixed value.
  bundle.session_id = util::Uuid::v4();
  const auto with = context_bundle_sha256(bundle);
  EXPECT_NE(with, without);
  for (const auto& hash : {with, without}) {
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(ContextBundleTest, TimesAreWrittenWithTheFewestExactFractionDigits) {
  // Fractions are written with zero, three, six or nine digits, whichever is the shortest that
  // loses nothing. Half a second becomes .500, .120 keeps its last zero, and .000 disappears.
  // Offsets are converted to UTC, so 03:04:05+02:00 becomes 01:04:05Z.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"2025-01-02T03:04:05+02:00", "2025-01-02T01:04:05Z"},
      {"2025-01-02T03:04:05.5Z", "2025-01-02T03:04:05.500Z"},
      {"2025-01-02T03:04:05.000001Z", "2025-01-02T03:04:05.000001Z"},
      {"2025-01-02T03:04:05.000000001Z", "2025-01-02T03:04:05.000000001Z"},
      {"2025-01-02T03:04:05.123456789Z", "2025-01-02T03:04:05.123456789Z"},
      {"2025-01-02T03:04:05.120Z", "2025-01-02T03:04:05.120Z"},
      {"2025-01-02T03:04:05.000Z", "2025-01-02T03:04:05Z"},
  };
  for (const auto& [in, out] : cases) {
    const auto message =
        test::rewrite<HistoryMessage>(R"({"role":"r","content":"c","ts":")" + in + R"("})");
    // The input is streamed into the failure message because the loop runs all pairs in one test,
    // and the output alone would not tell which pair failed.
    EXPECT_EQ(message, R"({"role":"r","content":"c","ts":")" + out + R"("})") << in;
  }
}

class ContextBundleRecordTest : public ::testing::TestWithParam<test::RewriteCase> {};

TEST_P(ContextBundleRecordTest, ReadsAndWritesAgain) {
  // rewrite gives either the rewritten text or the reader's refusal message, so one comparison
  // serves both the accepted and the refused rows.
  EXPECT_EQ(GetParam().rewrite(GetParam().input), GetParam().expected);
}

using test::rewrite;

// A null optional counts as absent and is dropped on writing. A bundle may omit workdir, but once
// workdir is present it must have root, so an empty object is refused. A repeated member is
// refused even when both values agree. The positional row lists twelve entries in member order:
// its null third entry is the absent session id, and the empty object in fifth place is filled
// with default instructions.
INSTANTIATE_TEST_SUITE_P(
    Table, ContextBundleRecordTest,
    ::testing::Values(
        test::RewriteCase{"MessageWithoutToolCallsAndTs", rewrite<HistoryMessage>,
                          R"({"content":"hi","role":"user","tool_calls":null})",
                          R"({"role":"user","content":"hi"})"},
        test::RewriteCase{"ClientNullSession", rewrite<ClientInfo>,
                          R"({"kind":"k","version":"v","session_id":null})",
                          R"({"kind":"k","version":"v"})"},
        test::RewriteCase{"WorkdirWithoutName", rewrite<WorkdirInfo>, R"({"root":"/p"})",
                          R"({"root":"/p","project_name":""})"},
        test::RewriteCase{"WorkdirWithoutRoot", rewrite<WorkdirInfo>, R"({"project_name":"p"})",
                          "missing field `root`"},
        test::RewriteCase{"BundleWorkdirWithoutRoot", rewrite<ContextBundle>,
                          R"({"bundle_version":"1","created_at":"2025-01-02T03:04:05Z",)"
                          R"("client":{"kind":"k","version":"v"},"workdir":{}})",
                          "missing field `root`"},
        test::RewriteCase{"BundleWithoutClient", rewrite<ContextBundle>,
                          R"({"bundle_version":"1","created_at":"2025-01-02T03:04:05Z"})",
                          "missing field `client`"},
        test::RewriteCase{"BundleBadSessionId", rewrite<ContextBundle>,
                          R"({"bundle_version":"1","created_at":"2025-01-02T03:04:05Z",)"
                          R"("session_id":"nope","client":{"kind":"k","version":"v"}})",
                          "UUID parsing failed: invalid UUID text `nope`: invalid length 4, "
                          "expected 32 or 36 characters"},
        test::RewriteCase{"BundleDuplicateMember", rewrite<ContextBundle>,
                          R"({"bundle_version":"1","bundle_version":"1"})",
                          "duplicate field `bundle_version`"},
        test::RewriteCase{
            "BundlePositionalTwelve", rewrite<ContextBundle>,
            R"(["1","2025-01-02T03:04:05Z",null,["k","v",null],{},[],[],[],[],[],[],)"
            R"({"root":"/"}])",
            R"({"bundle_version":"1","created_at":"2025-01-02T03:04:05Z",)"
            R"("client":{"kind":"k","version":"v"},)"
            R"("system_instructions":{"claude_md":"","user_global":"","agents_md":"",)"
            R"("gemini_md":""},"conversation_history":[],"mcp_catalog":[],)"
            R"("hook_catalog":[],"skills":[],"slash_commands":[],"agents":[],)"
            R"("workdir":{"root":"/","project_name":""}})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembric::protocol
