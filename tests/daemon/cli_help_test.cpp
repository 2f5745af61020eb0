// Help and version: status 0, text for standard output, short form under -h,
// long form under --help and `help <command>`.

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/cli_test_support.hpp"

namespace zembric::daemon::cli_tests {
namespace {

// Returns the whole file, and the comparison is exact, so spaces and the final newline in the data
// files count too.
std::string golden(const std::string& name) {
  return zembric::test::read_file(std::filesystem::path(ZEMBRIC_TEST_DATA_DIR) / name);
}

struct HelpCase {
  std::string name;
  std::vector<std::string> words;
  // Several cases may name the same file, which is how different spellings are held to one page.
  std::string golden_file;
};

void PrintTo(const HelpCase& c, std::ostream* out) {
  *out << c.name;
}

class HelpPage : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpPage, MatchesGoldenText) {
  // Help pages print the values of variables, so the environment has to be settled before the
  // parse builds the text.
  CliEnv env;
  const auto outcome = run_cli(GetParam().words);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.text, golden(GetParam().golden_file));
}

// The rows pair spellings that must agree. "help delegate" gives the same long page as "delegate
// --help", and "context help configure" the same as "context configure --help". Values already
// read do not change the page: "mcp allow A -h" prints what "mcp allow -h" prints.
INSTANTIATE_TEST_SUITE_P(
    Cli, HelpPage,
    ::testing::Values(
        HelpCase{"TopShort", {"-h"}, "top_short.txt"},
        HelpCase{"TopLong", {"--help"}, "top_long.txt"},
        HelpCase{"HelpSubcommandIsLong", {"help"}, "top_long.txt"},
        HelpCase{"HelpAfterGlobals", {"--log", "debug", "--help"}, "top_long.txt"},
        HelpCase{"DelegateLong", {"delegate", "--help"}, "delegate_long.txt"},
        HelpCase{"HelpOfDelegate", {"help", "delegate"}, "delegate_long.txt"},
        HelpCase{"McpAllowShort", {"mcp", "allow", "-h"}, "mcp_allow_short.txt"},
        HelpCase{"HelpAfterPositional", {"mcp", "allow", "A", "-h"}, "mcp_allow_short.txt"},
        HelpCase{"ConfigureLong", {"context", "configure", "--help"}, "context_configure_long.txt"},
        HelpCase{
            "GroupHelpSubcommand", {"context", "help", "configure"}, "context_configure_long.txt"},
        HelpCase{"DisputeOpenShort", {"dispute", "open", "-h"}, "dispute_open_short.txt"}),
    [](const auto& info) { return info.param.name; });

TEST(CliHelp, HelpOfHelp) {
  CliEnv env;
  const auto outcome = run_cli({"help", "help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.text,
            "Print this message or the help of the given subcommand(s)\n\n"
            "Usage: zembric-daemon help [COMMAND]...\n\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
}

// One alias is tried through the help command and the other through --help, and both are compared
// with the page of the full name. The last check makes sure that page is the right one, since
// three equal wrong pages would pass the first two.
TEST(CliHelp, AliasesResolveToTheCommandsOwnHelp) {
  CliEnv env;
  const auto by_name = run_cli({"help", "delegate-session"});
  EXPECT_EQ(run_cli({"help", "chat"}).text, by_name.text);
  EXPECT_EQ(run_cli({"session", "--help"}).text, by_name.text);
  EXPECT_NE(by_name.text.find("Usage: zembric-daemon delegate-session [OPTIONS]"),
            std::string::npos);
}

// Help stops the parse where it stands: values before it are checked,
// values after it are not.
TEST(CliHelp, StopsTheParseWhereItStands) {
  CliEnv env;
  // 999 lies outside 0..=255. After -h it is not looked at and the status is 0; before -h it is
  // checked first and ends the parse with 2.
  EXPECT_EQ(run_cli({"-h", "--max-concurrent", "999"}).status, 0);
  EXPECT_EQ(run_cli({"--max-concurrent", "999", "-h"}).status, 2);
}

TEST(CliHelp, ShowsVariableValuesButNeverSecrets) {
  CliEnv env({{"ZEMBRIC_DAEMON_MODE", "donor"},
              {"ZEMBRIC_ACCESS_TOKEN", "tok-1234"},
              {"ZEMBRIC_ADMIN_SECRET", "adm-5678"}});
  const auto top = run_cli({"-h"});
  EXPECT_NE(top.text.find("[env: ZEMBRIC_DAEMON_MODE=donor]"), std::string::npos);
  // The bracket directly after the name is the point of the check: no value stands between them,
  // unlike the mode above.
  EXPECT_NE(top.text.find("[env: ZEMBRIC_ACCESS_TOKEN]"), std::string::npos);
  EXPECT_EQ(top.text.find("tok-1234"), std::string::npos);
  // Two commands that take the admin secret, one asked for its long help and one for its short, so
  // both forms are checked for leaked values.
  for (auto words : {std::vector<std::string>{"escrow", "init", "--help"},
                     std::vector<std::string>{"dispute", "open", "-h"}}) {
    const auto page = run_cli(words);
    EXPECT_NE(page.text.find("[env: ZEMBRIC_ADMIN_SECRET]"), std::string::npos);
    EXPECT_EQ(page.text.find("adm-5678"), std::string::npos);
    EXPECT_EQ(page.text.find("tok-1234"), std::string::npos);
  }
}

TEST(CliVersion, PrintsNameAndVersion) {
  // A broken variable does not stand in the way of the version.
  CliEnv env({{"ZEMBRIC_MAX_CONCURRENT", "abc"}});
  // The variable set above makes "daemon logs" fail in the error tests, so these flags have to be
  // answered before it is checked. The expected text spells out the version number and has to
  // change with it.
  for (auto flag : {"--version", "-V"}) {
    const auto outcome = run_cli({flag});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.text, "zembric-daemon 0.4.15\n");
  }
}

// The function under test ends the process, so it runs in a child. The threadsafe style starts the
// test program afresh for that child instead of continuing from a fork.
TEST(CliExitProcess, UsageErrorGoesToStandardErrorWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string program = "zembric-daemon";
  std::string word = "nope";
  // argv needs writable characters, which is why the words are named strings. The closing null
  // follows the convention for main and is not counted in the 2 passed below.
  char* argv[] = {program.data(), word.data(), nullptr};
  // The text is a pattern searched for in the child's standard error, so the usage lines after it
  // do not matter.
  EXPECT_EXIT(parse_cli_or_exit(2, argv), ::testing::ExitedWithCode(2),
              "error: unrecognized subcommand 'nope'");
}

TEST(CliExitProcess, VersionEndsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string program = "zembric-daemon";
  std::string word = "--version";
  char* argv[] = {program.data(), word.data(), nullptr};
  // EXPECT_EXIT matches standard error only, so this test settles the status and leaves the
  // printed text to the version test above.
  EXPECT_EXIT(parse_cli_or_exit(2, argv), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zembric::daemon::cli_tests
