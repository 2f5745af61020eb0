// What the launcher decides from its command line: which daemon command line
// each first word maps to, the one-shot options, and the texts it prints.

#include <gtest/gtest.h>

#include "launcher/launcher.hpp"
#include "launcher/launcher_texts.hpp"
#include "support/temp_home.hpp"

namespace zembric::launcher {
namespace {

using Args = std::vector<std::string>;

LaunchPlan plan(const Args& args) {
  return plan_launch(args);
}

// Gives the daemon's arguments for a command line that must start it. On any other plan it records
// a failure and returns an empty list, so a loop over cases goes on to the next one.
Args daemon_args(const Args& args) {
  const auto result = plan(args);
  if (!std::holds_alternative<RunDaemon>(result)) {
    ADD_FAILURE() << "no daemon run for " << (args.empty() ? "<none>" : args.front());
    return {};
  }
  return std::get<RunDaemon>(result).args;
}

// The counterpart for command lines that must print and exit. After a failure it returns a
// value-initialised result, and the caller's own checks still run.
PrintAndExit printed(const Args& args) {
  const auto result = plan(args);
  if (!std::holds_alternative<PrintAndExit>(result)) {
    ADD_FAILURE() << "daemon run for " << (args.empty() ? "<none>" : args.front());
    return {};
  }
  return std::get<PrintAndExit>(result);
}

// The expected one-shot command line when nothing is given. The log level stands before the
// subcommand and the other options after it, and the comparisons depend on this order.
const Args kDefaults{"--log",       "info", "delegate",  "--model", "claude-sonnet-4-6",
                     "--max-coins", "500",  "--timeout", "300"};

// Takes the defaults as a copy and appends the tail, so the shared constant stays unchanged.
Args with_defaults(Args tail) {
  Args out = kDefaults;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

class PlanTest : public ::testing::Test {
 protected:
  // Gives the log variable no value around each test, so that the expected info level does not
  // depend on the environment the tests run in. A ScopedEnv local to a test body is destroyed
  // before this member.
  test::ScopedEnv log_env_{"ZEMBRIC_LOG", std::nullopt};
};

TEST_F(PlanTest, ReservedWordsMapOntoDaemonCommandLines) {
  // The words follow three patterns. Login, logout, enrol and mcp drop what follows them, except
  // for the first exact -h or --help. Donor, chat, cli and session are replaced by the daemon's
  // own words and keep their tail. Vault, escrow, dispute and context pass through whole,
  // including the word itself.
  const std::vector<std::pair<Args, Args>> cases = {
      {{"login", "extra"}, {"login"}},
      {{"logout", "--all"}, {"logout"}},
      {{"enrol"}, {"enrol"}},
      {{"enroll", "x"}, {"enrol"}},
      {{"mcp", "--verbose"}, {"mcp-serve"}},
      // A request for help reaches the command, which then does nothing else.
      {{"login", "-h"}, {"login", "-h"}},
      {{"logout", "--all", "--help"}, {"logout", "--help"}},
      {{"enroll", "--help", "-h"}, {"enrol", "--help"}},
      {{"mcp", "x", "-h"}, {"mcp-serve", "-h"}},
      {{"login", "-help"}, {"login"}},
      {{"donor", "--model", "gemini-2.5-pro"}, {"--mode", "donor", "--model", "gemini-2.5-pro"}},
      {{"donor"}, {"--mode", "donor"}},
      {{"chat", "--max-coins", "20"}, {"delegate-session", "--max-coins", "20"}},
      {{"cli"}, {"delegate-session"}},
      {{"session", "--model", "m"}, {"delegate-session", "--model", "m"}},
      {{"vault", "setup"}, {"vault", "setup"}},
      {{"escrow", "init", "x"}, {"escrow", "init", "x"}},
      {{"dispute", "open"}, {"dispute", "open"}},
      {{"context", "push"}, {"context", "push"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(daemon_args(in), out) << in.front();
}

TEST_F(PlanTest, OneShotOptionsAndDefaults) {
  // The output has a fixed order whatever the order of the input, with the prompt last. No
  // argument at all gives no --prompt, while an empty argument is still a prompt and is forwarded.
  // A prompt with spaces and shell characters remains one argument.
  const std::vector<std::pair<Args, Args>> cases = {
      {{}, kDefaults},
      {{"hello", "--max-coins", "50"},
       {"--log", "info", "delegate", "--model", "claude-sonnet-4-6", "--max-coins", "50",
        "--timeout", "300", "--prompt", "hello"}},
      {{""}, with_defaults({"--prompt", ""})},
      // Matching is exact and case-sensitive: these are prompts.
      {{"Help"}, with_defaults({"--prompt", "Help"})},
      {{"Login"}, with_defaults({"--prompt", "Login"})},
      {{"two words; rm -rf ~"}, with_defaults({"--prompt", "two words; rm -rf ~"})},
      {{"--model", "m", "--timeout", "7", "--log", "debug", "p"},
       {"--log", "debug", "delegate", "--model", "m", "--max-coins", "500", "--timeout", "7",
        "--prompt", "p"}},
  };
  for (const auto& [in, out] : cases) {
    // The first case is empty, so front() may be called only after this check.
    EXPECT_EQ(daemon_args(in), out) << (in.empty() ? "<none>" : in.front());
  }
}

TEST_F(PlanTest, LogVariableFillsInButTheOptionWins) {
  test::ScopedEnv log{"ZEMBRIC_LOG", "debug"};
  EXPECT_EQ(daemon_args({"hi"}),
            (Args{"--log", "debug", "delegate", "--model", "claude-sonnet-4-6", "--max-coins",
                  "500", "--timeout", "300", "--prompt", "hi"}));
  // Index 1 is the value after --log, which comes first in the one-shot form. The variable still
  // says debug here, so warn shows that the option wins.
  EXPECT_EQ(daemon_args({"--log", "warn"})[1], "warn");
  // Only the one-shot path forwards a log level.
  EXPECT_EQ(daemon_args({"login"}), Args{"login"});
}

TEST_F(PlanTest, RejectedOneShotOptionsEndWithStatusTwo) {
  // One case for each kind of refusal: a second prompt, a negative number, a text that is no
  // number, 2^64, which is one more than an unsigned 64-bit integer holds, and an unknown option.
  // None of them may start the daemon, and the message is not meant for standard output.
  for (const Args& args : {Args{"one", "two"}, Args{"--max-coins", "-1"}, Args{"--timeout", "x"},
                           Args{"--max-coins", "18446744073709551616"}, Args{"--nope"}}) {
    const auto result = printed(args);
    EXPECT_EQ(result.status, 2) << args.front();
    EXPECT_FALSE(result.to_stdout);
    EXPECT_NE(result.text.find("error:"), std::string::npos) << result.text;
  }
}

TEST_F(PlanTest, HelpVersionAndPlaceholderTexts) {
  // Words after a leading help request are ignored, so all three forms print the same text.
  for (const Args& args : {Args{"-h"}, Args{"help", "extra", "words"}, Args{"--help", "x"}}) {
    const auto result = printed(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.to_stdout);
    EXPECT_EQ(result.text, kHelpText);
  }
  // The size is in bytes, and the dash in the first line takes three of them in UTF-8. Any edit
  // that changes the length of the help text must change this number as well.
  EXPECT_EQ(kHelpText.size(), 1315u);
  EXPECT_TRUE(kHelpText.starts_with("zembric \u2014 one binary"));

  for (const Args& args : {Args{"-V"}, Args{"--version", "x"}}) {
    const auto result = printed(args);
    EXPECT_EQ(result.status, 0);
    // The release number is spelled out, so this line has to change together with the one the
    // launcher prints.
    EXPECT_EQ(result.text, "zembric 0.4.15\n");
  }

  // This word is recognised but ends with status 1 and without using standard output, so a script
  // does not take the notice for a result.
  const auto status = printed({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_FALSE(status.to_stdout);
  EXPECT_EQ(status.text,
            "zembric status: not available in this build yet \u2014 it lands in the next "
            "release.\nFor now use:  zembric donor   (to view donor status)\n");

  // Inside the one-shot path --help is the parser's page of its options.
  const auto one_shot = printed({"hello", "--help"});
  EXPECT_EQ(one_shot.status, 0);
  EXPECT_TRUE(one_shot.to_stdout);
  EXPECT_NE(one_shot.text.find("Flags for the default one-shot path (mirrors `zembric-daemon "
                               "delegate`)"),
            std::string::npos);
  // Only pieces of the page are looked for, which leaves its layout free. The two defaults shown
  // must agree with those in kDefaults.
  for (const char* piece : {"[PROMPT]", "--max-coins <MAX_COINS>", "[default: 500]",
                            "Log level forwarded to the daemon", "[default: claude-sonnet-4-6]"}) {
    EXPECT_NE(one_shot.text.find(piece), std::string::npos) << piece << "\n" << one_shot.text;
  }
}

}  // namespace
}  // namespace zembric::launcher
