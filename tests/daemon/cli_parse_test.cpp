// Command lines that parse: the expected Cli for each, with globals before and
// after the subcommand, environment fallbacks, aliases, UUID forms, defaults.

#include <gtest/gtest.h>

#include <functional>

#include "daemon/cli_test_support.hpp"

namespace zembric::daemon::cli_tests {
namespace {

// Used both as input and as the expected result. The other spellings in the table (upper case, no
// hyphens, braces, urn:uuid:) must all come out as exactly this text.
constexpr const char* kUuid = "4d3f8a2e-1b6c-4f0a-9e7d-2c5b8a1f0e93";

struct GoodCase {
  std::string name;
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> env;
  // Edits a default Cli instead of building a whole one. A case thus lists only its differences,
  // and a field that changes without being listed makes it fail.
  std::function<void(Cli&)> expect;  // changes to default_cli()
};

void PrintTo(const GoodCase& c, std::ostream* out) {
  *out << c.name;
}

// Writes the defaults of the delegate command out a second time, so a changed default in the
// parser shows up here. "-p text", "--prompt text" and "-ptext" must all equal delegate("text").
// In "--prompt=-x" the equals sign keeps -x from being read as an option, giving delegate("-x").
commands::Delegate delegate(std::optional<std::string> prompt = std::nullopt,
                            std::string model = "PLATFORM_CHOICE", std::uint64_t max_coins = 500,
                            std::uint64_t timeout = 300) {
  return {std::move(prompt), std::move(model), max_coins, timeout};
}

// A session has no prompt, and its default timeout is 1800 where a single delegation has 300. The
// names delegate-session, chat and session must all produce this value.
Commands session() {
  return commands::DelegateSession{"PLATFORM_CHOICE", 500, 1800};
}

// For cases where only the subcommand differs from the defaults.
std::function<void(Cli&)> command_is(Commands command) {
  // Captures a copy, because the parameter is gone by the time the test calls the function.
  return [command](Cli& c) { c.command = command; };
}

// Beyond the groups named in the table, the rows fix some edges. Words after -- are plain values,
// so "mcp allow -- -odd --log" allows two servers with those names. The ledger takes page
// 4294967295, the largest 32-bit value, and a size of 0. The admin secret belongs to single
// commands such as "escrow init" and is expected inside that command's value, with a typed secret
// taking precedence over the variable.
const std::vector<GoodCase>& good_cases() {
  using namespace commands;
  // Made once, on the first call, and kept for the rest of the run, so handing out a reference is
  // sound.
  static const std::vector<GoodCase> cases = {
      // No subcommand: the daemon runs in its mode.
      {"NoArguments", {}, {}, [](Cli&) {}},
      {"UnknownModeIsLeftToTheModeRun", {"--mode", "User"}, {}, [](Cli& c) { c.mode = "User"; }},
      {"AllGlobals",
       {"--mode",
        "donor",
        "--relay-url",
        "ws://127.0.0.1:9/ws",
        "--access-token",
        "tok",
        "--log",
        "debug",
        "--background",
        "--model",
        "claude-haiku-4-5",
        "--pick-model",
        "--max-concurrent",
        "255",
        "--per-task-tokens",
        "18446744073709551615",
        "--weekly-budget",
        "0",
        "--idle",
        "0"},
       {},
       [](Cli& c) {
         c.mode = "donor";
         c.relay_url = "ws://127.0.0.1:9/ws";
         c.access_token = "tok";
         c.log = "debug";
         c.background = true;
         c.model = "claude-haiku-4-5";
         c.pick_model = true;
         // The top of the range is accepted; 256 is the first value refused in the error tests.
         c.max_concurrent = 255;
         // The typed number, 18446744073709551615, is the largest that fits 64 unsigned bits. One
         // more would overflow.
         c.per_task_tokens = UINT64_MAX;
         // Zero is a value in its own right and must be stored, not treated as if the option had
         // been left out.
         c.weekly_budget = 0;
         c.idle = 0;
       }},
      {"ValuesJoinedWithEquals",
       {"--log=warn", "--max-concurrent=007", "--relay-url="},
       {},
       [](Cli& c) {
         c.log = "warn";
         // Leading zeros are allowed and do not switch to octal: 007 is read as decimal 7.
         c.max_concurrent = 7;
         c.relay_url = "";
       }},

      // Globals before and after the subcommand land in Cli alike.
      {"GlobalBeforeSubcommand",
       {"--log", "debug", "delegate", "--prompt", "x"},
       {},
       [](Cli& c) {
         c.log = "debug";
         c.command = delegate("x");
       }},
      {"GlobalAfterSubcommand",
       {"delegate", "--log", "debug", "--prompt", "x"},
       {},
       [](Cli& c) {
         // Same result as the case before, although the option now stands after the subcommand.
         // Its position must leave no trace in the Cli.
         c.log = "debug";
         c.command = delegate("x");
       }},
      {"GlobalsBetweenPositionalsOfGroupSubcommand",
       {"mcp", "allow", "A", "--background", "B", "--idle", "5"},
       {},
       [](Cli& c) {
         // --background takes no value, so the B after it is still the second server, while the 5
         // belongs to --idle. The list has to come out as A, B with nothing lost or added.
         c.background = true;
         c.idle = 5;
         c.command = Mcp{mcp_command::Allow{{"A", "B"}}};
       }},
      {"GlobalBetweenGroupAndSubcommand",
       {"daemon", "--max-concurrent", "3", "logs"},
       {},
       [](Cli& c) {
         // The option stands after the group but before its member, so a group has to accept
         // globals while it still waits for a subcommand.
         c.max_concurrent = 3;
         c.command = Daemon{daemon_command::Logs{}};
       }},
      {"DeepestGlobalWins",
       {"--log", "warn", "daemon", "stop", "--log", "trace"},
       {},
       [](Cli& c) {
         // The option is given twice, but on different levels, so this is not the "multiple times"
         // error, which applies to repeats on one command. The value nearest the end of the
         // command path, trace, replaces warn.
         c.log = "trace";
         c.command = Daemon{daemon_command::Stop{}};
       }},

      // Environment fallbacks; a command-line value wins wherever it stands.
      {"EnvironmentSuppliesGlobals",
       {},
       {{"ZEMBRIC_DAEMON_MODE", "donor"},
        {"ZEMBRIC_RELAY_URL", "wss://relay.example/ws"},
        {"ZEMBRIC_ACCESS_TOKEN", "env-token"},
        {"ZEMBRIC_LOG", "zembric=debug"},
        {"ZEMBRIC_DONOR_MODEL", "claude-opus-4-7"},
        {"ZEMBRIC_MAX_CONCURRENT", "4"},
        {"ZEMBRIC_PER_TASK_TOKENS", "10000"},
        {"ZEMBRIC_WEEKLY_BUDGET", "70000"},
        {"ZEMBRIC_IDLE_TIMEOUT_SECONDS", "0"}},
       [](Cli& c) {
         // Each variable fills its field as if the value had been typed, numbers included: the
         // text 10000 becomes the integer 10000. The two flags, background and pick_model, get no
         // variable here and keep their defaults.
         c.mode = "donor";
         c.relay_url = "wss://relay.example/ws";
         c.access_token = "env-token";
         c.log = "zembric=debug";
         c.model = "claude-opus-4-7";
         c.max_concurrent = 4;
         c.per_task_tokens = 10000;
         c.weekly_budget = 70000;
         c.idle = 0;
       }},
      {"OptionBeatsEnvironment",
       {"--mode", "user", "--idle", "9"},
       {{"ZEMBRIC_DAEMON_MODE", "donor"}, {"ZEMBRIC_IDLE_TIMEOUT_SECONDS", "30"}},
       [](Cli& c) { c.idle = 9; }},
      {"OptionAfterSubcommandBeatsEnvironment",
       {"wallet", "balance", "--mode", "helper-internal"},
       {{"ZEMBRIC_DAEMON_MODE", "donor"}},
       [](Cli& c) {
         // The option stands on the innermost command and must still replace the variable's value,
         // donor. A variable is a fallback for the whole line, not only for the level where the
         // option is missing.
         c.mode = "helper-internal";
         c.command = Wallet{wallet_command::Balance{}};
       }},

      // `delegate` has its own --model: it never mixes with the donor model.
      {"DelegateDefaults", {"delegate"}, {}, command_is(delegate())},
      {"DelegateShortPrompt", {"delegate", "-p", "text"}, {}, command_is(delegate("text"))},
      {"DelegateLongPrompt", {"delegate", "--prompt", "text"}, {}, command_is(delegate("text"))},
      {"DelegateShortPromptJoined", {"delegate", "-ptext"}, {}, command_is(delegate("text"))},
      {"DelegateNegativeLookingPromptJoined",
       {"delegate", "--prompt=-x"},
       {},
       command_is(delegate("-x"))},
      {"DelegateZeroes",
       {"delegate", "--max-coins", "0", "--timeout", "0"},
       {},
       command_is(delegate(std::nullopt, "PLATFORM_CHOICE", 0, 0))},
      {"DelegateOwnModel",
       {"delegate", "--model", "claude-sonnet-4-6", "--max-coins", "200"},
       {},
       command_is(delegate(std::nullopt, "claude-sonnet-4-6", 200))},
      {"DonorModelBeforeDelegateStaysGlobal",
       {"--model", "donor-model", "delegate"},
       {},
       [](Cli& c) {
         // Position decides which --model is meant. Before the word delegate it is the donor's,
         // and the command keeps PLATFORM_CHOICE. After that word it is the command's own, and
         // c.model stays at its default.
         c.model = "donor-model";
         c.command = delegate();
       }},
      {"DonorModelVariableDoesNotReachDelegate",
       {"delegate"},
       {{"ZEMBRIC_DONOR_MODEL", "donor-model"}},
       [](Cli& c) {
         // The variable feeds only the global option. If it reached the command as well, a donor's
         // setting would silently pick the model for delegated work.
         c.model = "donor-model";
         c.command = delegate();
       }},
      {"DelegateSessionDefaults", {"delegate-session"}, {}, command_is(session())},
      {"ChatAlias", {"chat"}, {}, command_is(session())},
      {"SessionHiddenAlias", {"session"}, {}, command_is(session())},
      {"ChatWithOptions",
       {"chat", "--model", "gemini-2.5-flash", "--timeout", "60"},
       {},
       command_is(DelegateSession{"gemini-2.5-flash", 500, 60})},

      // UUID forms, all normalised to lower-case hyphenated text.
      {"BridgeHyphenated",
       {"mcp-bridge", "--delegation-id", kUuid},
       {},
       command_is(McpBridge{kUuid})},
      {"BridgeSimpleUpperCase",
       {"mcp-bridge", "--delegation-id", "4D3F8A2E1B6C4F0A9E7D2C5B8A1F0E93"},
       {},
       command_is(McpBridge{kUuid})},
      {"BridgeBraced",
       {"mcp-bridge", "--delegation-id={4d3f8a2e-1b6c-4f0a-9e7d-2c5b8a1f0e93}"},
       {},
       command_is(McpBridge{kUuid})},
      {"BridgeUrn",
       {"mcp-bridge", "--delegation-id", "urn:uuid:4D3F8A2E-1B6C-4F0A-9E7D-2C5B8A1F0E93"},
       {},
       command_is(McpBridge{kUuid})},
      {"DisputeOpen",
       {"dispute", "open", "4d3f8a2e1b6c4f0a9e7d2c5b8a1f0e93"},
       {},
       command_is(Dispute{dispute_command::Open{kUuid, std::nullopt}})},

      // Admin secret: option, variable, option over variable.
      {"DisputeOpenSecretOption",
       {"dispute", "open", "--admin-secret", "s3", kUuid},
       {},
       command_is(Dispute{dispute_command::Open{kUuid, "s3"}})},
      {"DisputeOpenSecretVariable",
       {"dispute", "open", kUuid},
       {{"ZEMBRIC_ADMIN_SECRET", "from-env"}},
       command_is(Dispute{dispute_command::Open{kUuid, "from-env"}})},
      {"EscrowInitWithout", {"escrow", "init"}, {}, command_is(Escrow{escrow_command::Init{}})},
      {"EscrowInitVariable",
       {"escrow", "init"},
       {{"ZEMBRIC_ADMIN_SECRET", "from-env"}},
       command_is(Escrow{escrow_command::Init{"from-env"}})},
      {"EscrowInitOptionBeatsVariable",
       {"escrow", "init", "--admin-secret", "typed"},
       {{"ZEMBRIC_ADMIN_SECRET", "from-env"}},
       command_is(Escrow{escrow_command::Init{"typed"}})},

      // Plain commands and group members.
      {"Login", {"login"}, {}, command_is(Login{})},
      {"Logout", {"logout"}, {}, command_is(Logout{})},
      {"Enrol", {"enrol"}, {}, command_is(Enrol{})},
      {"McpServe", {"mcp-serve"}, {}, command_is(McpServe{})},
      {"DaemonStop", {"daemon", "stop"}, {}, command_is(Daemon{daemon_command::Stop{}})},
      {"McpAllowInOrder",
       {"mcp", "allow", "Context7", "Figma"},
       {},
       command_is(Mcp{mcp_command::Allow{{"Context7", "Figma"}}})},
      {"McpDeny", {"mcp", "deny", "Gmail"}, {}, command_is(Mcp{mcp_command::Deny{{"Gmail"}}})},
      {"McpUnset", {"mcp", "unset", "A", "B"}, {}, command_is(Mcp{mcp_command::Unset{{"A", "B"}}})},
      {"McpServerNamedLikeAnOption",
       {"mcp", "allow", "--", "-odd", "--log"},
       {},
       command_is(Mcp{mcp_command::Allow{{"-odd", "--log"}}})},
      {"McpDefault",
       {"mcp", "default", "prompt"},
       {},
       command_is(Mcp{mcp_command::Default{"prompt"}})},
      {"McpList", {"mcp", "list"}, {}, command_is(Mcp{mcp_command::List{}})},
      {"PermissionPrompt",
       {"permission", "prompt"},
       {},
       command_is(Permission{permission_command::Prompt{false}})},
      {"PermissionPromptOnce",
       {"permission", "prompt", "--once"},
       {},
       command_is(Permission{permission_command::Prompt{true}})},
      {"WalletLedgerDefaults",
       {"wallet", "ledger"},
       {},
       command_is(Wallet{wallet_command::Ledger{0, 30}})},
      {"WalletLedgerBounds",
       {"wallet", "ledger", "--page", "4294967295", "--size", "0"},
       {},
       command_is(Wallet{wallet_command::Ledger{4294967295u, 0}})},
      {"VaultSetup", {"vault", "setup"}, {}, command_is(Vault{vault_command::Setup{}})},
      {"VaultUnlock", {"vault", "unlock"}, {}, command_is(Vault{vault_command::Unlock{}})},
      {"VaultLock", {"vault", "lock"}, {}, command_is(Vault{vault_command::Lock{}})},

      // The context group.
      {"ContextCatalog",
       {"context", "catalog"},
       {},
       command_is(Context{context_command::Catalog{}})},
      {"ContextPush", {"context", "push"}, {}, command_is(Context{context_command::Push{}})},
      {"ContextPull", {"context", "pull"}, {}, command_is(Context{context_command::Pull{}})},
      {"ContextProbe", {"context", "probe"}, {}, command_is(Context{context_command::Probe{}})},
      {"ContextExportBare",
       {"context", "export"},
       {},
       command_is(Context{context_command::Export{}})},
      {"ContextExportShortOut",
       {"context", "export", "-o", "/tmp/a.ctx.zip", "--cwd", "/work/p", "--session-id", "s-1"},
       {},
       command_is(Context{context_command::Export{"/tmp/a.ctx.zip", "/work/p", "s-1"}})},
      {"ContextExportLongOut",
       {"context", "export", "--out", "/tmp/a.ctx.zip", "--cwd", "/work/p", "--session-id", "s-1"},
       {},
       command_is(Context{context_command::Export{"/tmp/a.ctx.zip", "/work/p", "s-1"}})},
      {"ContextShowJson",
       {"context", "show", "--json", "--cwd", "."},
       {},
       command_is(Context{context_command::Show{".", std::nullopt, true}})},
      {"ContextConfigureAllFlags",
       {"context", "configure", "--cwd", "/p", "--stance", "strict", "--no-history", "--no-mcp",
        "--no-hooks", "--no-skills", "--no-slash-commands", "--no-claude-md", "--no-user-global",
        "--approve", "--reset"},
       {},
       command_is(Context{context_command::Configure{"/p", "strict", true, true, true, true, true,
                                                     true, true, true, true}})},
      {"ContextConfigureResetWithOthers",
       {"context", "configure", "--reset", "--no-history", "--approve"},
       {},
       [](Cli& c) {
         // Fields are set by name here, since the type is mostly a row of booleans that are easy
         // to misplace by position. The parse only records the flags: reset neither excludes nor
         // clears the two given beside it.
         context_command::Configure configure;
         configure.reset = true;
         configure.no_history = true;
         configure.approve = true;
         c.command = Context{configure};
       }},
      {"ContextPromptOnce",
       {"context", "prompt", "--once"},
       {},
       command_is(Context{context_command::Prompt{true}})},
  };
  return cases;
}

class GoodCommandLine : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodCommandLine, ParsesIntoExpectedCli) {
  const auto& param = GetParam();
  // Must come before the parse, which reads the variables, and stays in scope until the comparison
  // is done.
  CliEnv env(param.env);
  const auto outcome = run_cli(param.words);
  // The value -1 stands for a parse that ended in a Cli and not in an exit; rejected lines give 2,
  // help and version give 0. On a mismatch the parser's own text is printed, which usually names
  // the cause.
  ASSERT_EQ(outcome.status, -1) << outcome.text;
  // The comparison below dereferences the optional, so the test has to stop here if it is empty.
  ASSERT_TRUE(outcome.cli.has_value());
  // A fresh copy for each case, so the edits of one cannot reach the next. The defaults also
  // explain why OptionBeatsEnvironment lists only idle: it passes --mode user, which is the
  // default mode already.
  auto expected = default_cli();
  param.expect(expected);
  // Compares the whole object, so side effects on fields that the case does not mention are caught
  // as well.
  EXPECT_EQ(*outcome.cli, expected);
}

INSTANTIATE_TEST_SUITE_P(Cli, GoodCommandLine, ::testing::ValuesIn(good_cases()),
                         [](const auto& info) { return info.param.name; });

// The variables are read while the tree is built: a change after the parse
// does not reach the Cli already made.
TEST(CliEnvironment, ReadAtParseTime) {
  CliEnv env({{"ZEMBRIC_DAEMON_MODE", "donor"}});
  const auto first = run_cli({});
  // Takes effect after the first parse. It is declared later than env and so destroyed earlier,
  // which undoes the two changes in reverse order.
  zembric::test::ScopedEnv changed("ZEMBRIC_DAEMON_MODE", "user");
  ASSERT_TRUE(first.cli);
  // The first Cli must hold the value it was made with, donor, even though the variable now says
  // user.
  EXPECT_EQ(first.cli->mode, "donor");
  // A second parse reads the environment again and sees the new value, so nothing may be
  // remembered from the first one.
  EXPECT_EQ(run_cli({}).cli->mode, "user");
}

}  // namespace
}  // namespace zembric::daemon::cli_tests
