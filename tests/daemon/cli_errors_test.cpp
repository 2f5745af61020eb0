// Command lines the parse rejects: status 2 and the exact text for standard
// error, whether the bad value was typed or came from a variable.

#include <gtest/gtest.h>

#include "daemon/cli_test_support.hpp"

namespace zembric::daemon::cli_tests {
namespace {

// Begins with a blank line and is appended by the test body, so the cases hold only the part that
// differs.
constexpr std::string_view kMoreInfo = "\n\nFor more information, try '--help'.\n";

struct BadCase {
  std::string name;
  // The words after the program name, each already split as a shell would pass it.
  std::vector<std::string> words;
  // Variable names with their values, in place while this one case is parsed.
  std::vector<std::pair<std::string, std::string>> env;
  std::string message;  // after "error: ", up to the pointer to --help
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadCase. Without it a failing case would be printed as a dump of its bytes.
void PrintTo(const BadCase& c, std::ostream* out) {
  *out << c.name;
}

// Builds the text for a value that was supplied but refused. For "256" and kMaxConcurrent it
// gives: invalid value '256' for '--max-concurrent <MAX_CONCURRENT>': 256 is not in 0..=255. The
// closed lists of values do not use it, because their message has no reason after a colon but a
// second line with the possible values.
std::string invalid(std::string value, std::string arg, std::string reason) {
  return "invalid value '" + value + "' for '" + arg + "': " + reason;
}

// For errors about which words may stand on the line. The cases with a refused or missing option
// value carry no usage text, so they do not go through here. The usage names the command the parse
// had reached, under its own name and not an alias: chat -p x is answered with the usage of
// delegate-session.
std::string with_usage(std::string message, std::string usage) {
  return message + "\n\nUsage: " + usage;
}

// Expected when the error arises before a subcommand has been recognised. That covers --background
// true: the flag takes no value, so "true" is tried as a subcommand. It also covers login after
// --, which is refused as an argument because the escape ends the search for subcommands.
const std::string kTopUsage = "zembric-daemon [OPTIONS] [COMMAND]";
// This option has a range on top of its number format, which gives it three answers. 256 and -1
// are read as numbers and fail the range, -0 is refused as an invalid digit, and
// 99999999999999999999 is too large to be read at all, so it gets the overflow text and not the
// range text. The same label is expected when the value comes from ZEMBRIC_MAX_CONCURRENT: the
// message names the option, not the variable.
const std::string kMaxConcurrent = "--max-concurrent <MAX_CONCURRENT>";
// Unlike --max-concurrent, a minus sign here is an invalid digit and not a range error. A plus
// sign, a hexadecimal prefix and a leading blank are refused in the same way. The overflow case
// uses 18446744073709551616, which is 2 to the power 64 and so the first value that no longer fits
// 64 unsigned bits.
const std::string kMaxCoins = "--max-coins <MAX_COINS>";
// Shared by the cases for malformed ids. One of them, 4d3f8a2e1-b6c-4f0a-9e7d-2c5b8a1f0e93, has
// the right 32 digits and 4 hyphens but groups of 9 and 3 where 8 and 4 belong, so counting
// characters would not catch it. Another shows that braces are accepted only around the hyphenated
// form, not around 32 bare digits.
const std::string kNotUuid =
    "not a UUID (expected 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in "
    "braces, or that form after \"urn:uuid:\")";

// The rows are grouped by the kind of mistake. A stray word is an unrecognized subcommand after a
// group such as vault, but an unexpected argument after a command without members, such as login.
// Repeating an option on one command is an error, and -p counts as the same option as --prompt. A
// dash does not always mean an option: -1 after --max-concurrent is taken as its value, while
// --background after --log leaves --log without one.
const std::vector<BadCase>& bad_cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<BadCase> cases = {
      // Integers: plain decimal within range, nothing else.
      {"MaxConcurrentTooLarge",
       {"--max-concurrent", "256"},
       {},
       invalid("256", kMaxConcurrent, "256 is not in 0..=255")},
      {"MaxConcurrentNegative",
       {"--max-concurrent", "-1"},
       {},
       invalid("-1", kMaxConcurrent, "-1 is not in 0..=255")},
      {"MaxConcurrentNegativeZero",
       {"--max-concurrent=-0"},
       {},
       invalid("-0", kMaxConcurrent, "invalid digit found in string")},
      {"MaxConcurrentHuge",
       {"--max-concurrent", "99999999999999999999"},
       {},
       invalid("99999999999999999999", kMaxConcurrent, "number too large to fit in target type")},
      {"MaxCoinsNotDecimal",
       {"delegate", "--max-coins", "12abc"},
       {},
       invalid("12abc", kMaxCoins, "invalid digit found in string")},
      {"MaxCoinsPlusSign",
       {"delegate", "--max-coins", "+5"},
       {},
       invalid("+5", kMaxCoins, "invalid digit found in string")},
      {"MaxCoinsHex",
       {"delegate", "--max-coins", "0x10"},
       {},
       invalid("0x10", kMaxCoins, "invalid digit found in string")},
      {"MaxCoinsNegative",
       {"delegate", "--max-coins", "-1"},
       {},
       invalid("-1", kMaxCoins, "invalid digit found in string")},
      {"MaxCoinsBlank",
       {"delegate", "--max-coins", " 5"},
       {},
       invalid(" 5", kMaxCoins, "invalid digit found in string")},
      {"MaxCoinsEmpty",
       {"delegate", "--max-coins="},
       {},
       invalid("", kMaxCoins, "cannot parse integer from empty string")},
      {"MaxCoinsOneAboveU64",
       {"delegate", "--max-coins", "18446744073709551616"},
       {},
       invalid("18446744073709551616", kMaxCoins, "number too large to fit in target type")},
      {"SessionTimeoutTooLarge",
       {"chat", "--timeout", "18446744073709551616"},
       {},
       invalid("18446744073709551616", "--timeout <TIMEOUT>",
               "number too large to fit in target type")},
      {"LedgerSizeOneAboveU32",
       {"wallet", "ledger", "--size", "4294967296"},
       {},
       invalid("4294967296", "--size <SIZE>", "number too large to fit in target type")},
      {"IdleFraction",
       {"--idle", "1.5"},
       {},
       invalid("1.5", "--idle <IDLE>", "invalid digit found in string")},

      // A variable is checked like a typed value, whatever the subcommand.
      {"MaxConcurrentVariable",
       {"daemon", "logs"},
       {{"ZEMBRIC_MAX_CONCURRENT", "abc"}},
       invalid("abc", kMaxConcurrent, "invalid digit found in string")},
      {"IdleVariableEmpty",
       {},
       {{"ZEMBRIC_IDLE_TIMEOUT_SECONDS", ""}},
       invalid("", "--idle <IDLE>", "cannot parse integer from empty string")},
      {"WeeklyBudgetVariableNegative",
       {"login"},
       {{"ZEMBRIC_WEEKLY_BUDGET", "-5"}},
       invalid("-5", "--weekly-budget <WEEKLY_BUDGET>", "invalid digit found in string")},

      // Closed lists of values.
      {"McpDefaultMisspelt",
       {"mcp", "default", "block"},
       {},
       "invalid value 'block' for '<STANCE>'\n  [possible values: allow, deny, prompt]"},
      {"McpDefaultWrongCase",
       {"mcp", "default", "Allow"},
       {},
       "invalid value 'Allow' for '<STANCE>'\n  [possible values: allow, deny, prompt]"},
      {"ContextStanceWrongCase",
       {"context", "configure", "--stance", "Strict"},
       {},
       "invalid value 'Strict' for '--stance <STANCE>'\n"
       "  [possible values: auto_approve, prompt, strict]"},

      // Delegation ids.
      {"BridgeIdNotUuid",
       {"mcp-bridge", "--delegation-id", "not-a-uuid"},
       {},
       invalid("not-a-uuid", "--delegation-id <DELEGATION_ID>", kNotUuid)},
      {"BridgeIdHyphensMisplaced",
       {"mcp-bridge", "--delegation-id", "4d3f8a2e1-b6c-4f0a-9e7d-2c5b8a1f0e93"},
       {},
       invalid("4d3f8a2e1-b6c-4f0a-9e7d-2c5b8a1f0e93", "--delegation-id <DELEGATION_ID>",
               kNotUuid)},
      {"BridgeIdNonHexDigit",
       {"mcp-bridge", "--delegation-id", "4d3f8a2e-1b6c-4f0a-9e7d-2c5b8a1f0e9g"},
       {},
       invalid("4d3f8a2e-1b6c-4f0a-9e7d-2c5b8a1f0e9g", "--delegation-id <DELEGATION_ID>",
               kNotUuid)},
      {"DisputeIdBracedSimple",
       {"dispute", "open", "{4d3f8a2e1b6c4f0a9e7d2c5b8a1f0e93}"},
       {},
       invalid("{4d3f8a2e1b6c4f0a9e7d2c5b8a1f0e93}", "<DELEGATION_ID>", kNotUuid)},
      {"DisputeIdAsOption",
       {"dispute", "open", "--delegation-id", "4d3f8a2e1b6c4f0a9e7d2c5b8a1f0e93"},
       {},
       with_usage("unexpected argument '--delegation-id' found",
                  "zembric-daemon dispute open [OPTIONS] <DELEGATION_ID>")},

      // Missing arguments and values.
      {"BridgeWithoutId",
       {"mcp-bridge"},
       {},
       with_usage("the following required arguments were not provided:\n"
                  "  --delegation-id <DELEGATION_ID>",
                  "zembric-daemon mcp-bridge [OPTIONS] --delegation-id <DELEGATION_ID>")},
      {"DisputeWithoutId",
       {"dispute", "open"},
       {},
       with_usage("the following required arguments were not provided:\n  <DELEGATION_ID>",
                  "zembric-daemon dispute open [OPTIONS] <DELEGATION_ID>")},
      {"McpAllowWithoutServers",
       {"mcp", "allow"},
       {},
       with_usage("the following required arguments were not provided:\n  <SERVERS>...",
                  "zembric-daemon mcp allow [OPTIONS] <SERVERS>...")},
      {"McpDefaultWithoutStance",
       {"mcp", "default"},
       {},
       with_usage("the following required arguments were not provided:\n  <STANCE>",
                  "zembric-daemon mcp default [OPTIONS] <STANCE>")},
      {"ModeWithoutValue",
       {"--mode"},
       {},
       "a value is required for '--mode <MODE>' but none was supplied"},
      {"ValueMissingBeforeNextOption",
       {"--log", "--background"},
       {},
       "a value is required for '--log <LOG>' but none was supplied"},
      {"PromptWithoutValue",
       {"delegate", "-p"},
       {},
       "a value is required for '--prompt <PROMPT>' but none was supplied"},
      {"StanceWithoutValue",
       {"context", "configure", "--stance"},
       {},
       "a value is required for '--stance <STANCE>' but none was supplied\n"
       "  [possible values: auto_approve, prompt, strict]"},

      // Words that are not declared where they stand.
      {"UnknownOption",
       {"--verbose"},
       {},
       with_usage("unexpected argument '--verbose' found", kTopUsage)},
      {"UnknownOptionWithValue",
       {"login", "--force=yes"},
       {},
       with_usage("unexpected argument '--force' found", "zembric-daemon login [OPTIONS]")},
      {"UnknownShortOption", {"-v"}, {}, with_usage("unexpected argument '-v' found", kTopUsage)},
      {"VersionOnlyAtTop",
       {"mcp", "list", "-V"},
       {},
       with_usage("unexpected argument '-V' found", "zembric-daemon mcp list [OPTIONS]")},
      {"ShortPromptElsewhere",
       {"chat", "-p", "x"},
       {},
       with_usage("unexpected argument '-p' found", "zembric-daemon delegate-session [OPTIONS]")},
      {"UnknownSubcommand",
       {"deploy"},
       {},
       with_usage("unrecognized subcommand 'deploy'", kTopUsage)},
      {"UnknownGroupMember",
       {"vault", "open"},
       {},
       with_usage("unrecognized subcommand 'open'", "zembric-daemon vault [OPTIONS] <COMMAND>")},
      {"FlagValueTakenAsSubcommand",
       {"--background", "true"},
       {},
       with_usage("unrecognized subcommand 'true'", kTopUsage)},
      {"FlagWithJoinedValue",
       {"--background=true"},
       {},
       with_usage("unexpected value 'true' for '--background' found; no more were expected",
                  kTopUsage)},
      {"JsonFlagTakesNoValue",
       {"context", "show", "--json", "true"},
       {},
       with_usage("unexpected argument 'true' found", "zembric-daemon context show [OPTIONS]")},
      {"CatalogTakesNoOptions",
       {"context", "catalog", "--cwd", "."},
       {},
       with_usage("unexpected argument '--cwd' found", "zembric-daemon context catalog [OPTIONS]")},
      {"ExtraWordAfterLeaf",
       {"login", "now"},
       {},
       with_usage("unexpected argument 'now' found", "zembric-daemon login [OPTIONS]")},
      {"SecondStance",
       {"mcp", "default", "deny", "allow"},
       {},
       with_usage("unexpected argument 'allow' found",
                  "zembric-daemon mcp default [OPTIONS] <STANCE>")},
      {"SubcommandAfterEscape",
       {"--", "login"},
       {},
       with_usage("unexpected argument 'login' found", kTopUsage)},
      {"HelpOfUnknownCommand",
       {"help", "mcp", "block"},
       {},
       with_usage("unrecognized subcommand 'block'", "zembric-daemon mcp [OPTIONS] <COMMAND>")},
      {"LeafHasNoHelpSubcommand",
       {"login", "help"},
       {},
       with_usage("unexpected argument 'help' found", "zembric-daemon login [OPTIONS]")},

      // Given twice on one command.
      {"GlobalTwice",
       {"--log", "debug", "--log", "info"},
       {},
       with_usage("the argument '--log <LOG>' cannot be used multiple times", kTopUsage)},
      {"FlagTwice",
       {"login", "--background", "--background"},
       {},
       with_usage("the argument '--background' cannot be used multiple times",
                  "zembric-daemon login [OPTIONS]")},
      {"PromptTwiceShortAndLong",
       {"delegate", "-p", "a", "--prompt", "b"},
       {},
       with_usage("the argument '--prompt <PROMPT>' cannot be used multiple times",
                  "zembric-daemon delegate [OPTIONS]")},

      // A group with options but no subcommand.
      {"GroupWithOnlyGlobals",
       {"mcp", "--log", "debug"},
       {},
       with_usage("'zembric-daemon mcp' requires a subcommand but one was not provided\n"
                  "  [subcommands: allow, deny, unset, default, list, help]",
                  "zembric-daemon mcp [OPTIONS] <COMMAND>")},

      // Text options must be text; paths may be any bytes.
      {"TextNotUtf8",
       {"--relay-url", "ws://\xff"},
       {},
       with_usage("invalid UTF-8 was detected in one or more arguments", kTopUsage)},
  };
  return cases;
}

class BadCommandLine : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadCommandLine, EndsWithStatusTwoAndMessage) {
  const auto& param = GetParam();
  // Has to exist before run_cli, because the variables are read during the parse, and has to live
  // until it returns.
  CliEnv env(param.env);
  const auto outcome = run_cli(param.words);
  // Does not stop the test, so a wrong status still lets the text comparison report what was
  // printed.
  EXPECT_EQ(outcome.status, 2);
  // The conversion is needed because std::string has no operator+ for a string_view in C++20.
  EXPECT_EQ(outcome.text, "error: " + param.message + std::string(kMoreInfo));
}

// Case names become part of the test names. googletest requires them to be unique within the suite
// and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cli, BadCommandLine, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return info.param.name; });

// A group with nothing after it shows its own short help on standard error.
TEST(CliBareGroup, PrintsGroupHelpWithStatusTwo) {
  CliEnv env;
  // The groups are listed by hand, so a new group is covered only once it is added here.
  for (std::string group :
       {"daemon", "mcp", "permission", "context", "wallet", "vault", "escrow", "dispute"}) {
    // Adds the group's name to a failure message, which would otherwise not tell which round of
    // the loop failed.
    SCOPED_TRACE(group);
    // Both spellings must print the same page and differ only in status: leaving out the
    // subcommand is a usage error, asking for help is not. A group followed by options but no
    // subcommand is a different case, listed above, and gets an error message in place of the
    // page.
    const auto bare = run_cli({group});
    const auto help = run_cli({group, "-h"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(bare.text, help.text);
    // Equality alone would also hold if both runs printed the same wrong page. This ties the text
    // to the group that was asked for.
    EXPECT_NE(bare.text.find("Usage: zembric-daemon " + group + " [OPTIONS] <COMMAND>"),
              std::string::npos);
  }
}

TEST(CliPaths, AcceptAnyBytes) {
  CliEnv env;
  // The byte 0xff does not occur in valid UTF-8, and the same byte in --relay-url is refused
  // above. The dot after it also ends the hexadecimal escape, which would otherwise swallow any
  // further hex digits.
  const auto outcome = run_cli({"context", "export", "--out", "/tmp/\xff.zip"});
  // Guards the dereference below and prints the parser's text if the line was refused.
  ASSERT_TRUE(outcome.cli) << outcome.text;
  // The path must arrive byte for byte, while the two values that were not given stay nullopt.
  const Commands expected =
      commands::Context{context_command::Export{"/tmp/\xff.zip", std::nullopt, std::nullopt}};
  EXPECT_EQ(*outcome.cli->command, expected);
}

}  // namespace
}  // namespace zembric::daemon::cli_tests
