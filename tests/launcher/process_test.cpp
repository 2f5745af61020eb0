// The launcher as a whole process: a copy of it sits beside (or away from) a
// recording stand-in of zembric-daemon, which writes down what it received and
// ends the way the test asks.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>

#include "support/background_process.hpp"
#include "support/run_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::launcher {
namespace {

namespace fs = std::filesystem;

// Arguments NUL-separated, so spaces and quotes show exactly; then the folder,
// standard input and one variable of the environment it was given.
constexpr std::string_view kFakeDaemon = R"(#!/bin/sh
out="$FAKE_DAEMON_OUT"
printf '%s\0' "$@" > "$out/args"
pwd > "$out/cwd"
cat > "$out/stdin"
printf '%s' "$FAKE_DAEMON_MARK" > "$out/mark"
echo "daemon says hi"
case "$FAKE_DAEMON_END" in
  signal) kill -9 $$ ;;
  # Ends only when told to, and then only once it has written down how.
  told)
    trap 'echo HUP > "$out/told"; exit 5' HUP
    trap 'echo TERM > "$out/told"; exit 5' TERM
    : > "$out/waiting"
    while :; do sleep 0.05; done ;;
  *) exit "${FAKE_DAEMON_END:-0}" ;;
esac
)";

// Lays out a small tree under a temporary folder: one launcher copy with the fake daemon next to
// it, one launcher copy with nothing next to it, and a third folder holding just the fake daemon.
// Tests choose the case by which launcher they start and which PATH they pass, then read what the
// script recorded in out_.
class LauncherProcessTest : public ::testing::Test {
 protected:
  // The body runs after the path members below have been initialised, so it can use them straight
  // away.
  LauncherProcessTest() {
    fs::create_directories(beside_ / "bin");
    fs::create_directories(alone_ / "bin");
    fs::create_directories(on_path_);
    fs::create_directories(out_);
    for (const auto& folder : {beside_ / "bin", alone_ / "bin"}) {
      fs::copy_file(ZEMBRIC_LAUNCHER_BINARY, folder / "zembric");
    }
    // The folder under alone_ is left out on purpose: a launcher started there has to look for the
    // daemon elsewhere or fail.
    for (const auto& folder : {beside_ / "bin", on_path_}) {
      test::write_file(folder / "zembric-daemon", kFakeDaemon);
      // The script is started as a program through its #! line, so it needs the execute bit as
      // well as being readable.
      fs::permissions(folder / "zembric-daemon", fs::perms::owner_all);
    }
  }

  // Runs one launcher to its end and returns its status and captured output. The end text picks
  // the branch of the fake daemon's case statement: a number becomes its exit status, and "signal"
  // makes it kill itself. The default PATH covers the system tools the script calls but not
  // on_path_.
  test::ProcessResult run(const fs::path& launcher, std::vector<std::string> args,
                          std::string input = {}, std::string end = "0",
                          std::string path_var = "/usr/bin:/bin") {
    // `env -C` gives the launcher a working folder of the test's choosing.
    args.insert(args.begin(), {"/usr/bin/env", "-C", work_.string(), launcher.string()});
    // The FAKE_DAEMON variables are set for the launcher, not for the script, so the script finds
    // its output folder only if the launcher hands its environment on.
    return test::run_process(args, {.input = std::move(input),
                                    .env = {{"FAKE_DAEMON_OUT", out_.string()},
                                            {"FAKE_DAEMON_END", end},
                                            {"FAKE_DAEMON_MARK", "inherited"},
                                            {"ZEMBRIC_LOG", std::nullopt},
                                            {"PATH", path_var}}});
  }

  // Rebuilds the argument list from the recording: "--mode", NUL, "donor", NUL gives two strings.
  // An empty argument is kept as an empty string. A daemon started with no arguments still yields
  // one empty string, because printf applies its format once even then.
  std::vector<std::string> received_args() const {
    const auto text = test::read_file(out_ / "args");
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each pass takes the text up to the next NUL and continues one past it; the loop ends when no
    // NUL is left.
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  test::TempDir root_;
  fs::path beside_ = root_.path() / "beside";
  fs::path alone_ = root_.path() / "alone";
  // Reached only by a test that puts this folder into path_var itself.
  fs::path on_path_ = root_.path() / "path-bin";
  fs::path out_ = root_.path() / "out";
  fs::path work_ = root_.path();
};

// The words with a space, quotes and $( ) would be split or expanded if a shell handled them on
// the way. They must arrive as single, unchanged arguments, while the mode word "donor" becomes
// "--mode donor".
TEST_F(LauncherProcessTest, DaemonBesideTheLauncherSharesStreamsFolderAndEnvironment) {
  const auto result =
      run(beside_ / "bin" / "zembric", {"donor", "--model", "a b", "'$(x)'"}, "piped input");
  EXPECT_EQ(result.status, 0) << result.err;
  // An exact match, so it also fails if the launcher adds output of its own.
  EXPECT_EQ(result.out, "daemon says hi\n");
  EXPECT_EQ(received_args(),
            (std::vector<std::string>{"--mode", "donor", "--model", "a b", "'$(x)'"}));
  EXPECT_EQ(test::read_file(out_ / "cwd"), work_.string() + "\n");
  EXPECT_EQ(test::read_file(out_ / "stdin"), "piped input");
  EXPECT_EQ(test::read_file(out_ / "mark"), "inherited");
}

// With no words at all the launcher asks for a delegate run with its default model, coin limit and
// timeout. The prompt does not appear among the arguments; it stays on standard input for the
// daemon to read.
TEST_F(LauncherProcessTest, PromptFromStandardInputWhenNoneIsGiven) {
  const auto result = run(beside_ / "bin" / "zembric", {}, "prompt from a file\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(received_args(),
            (std::vector<std::string>{"--log", "info", "delegate", "--model", "claude-sonnet-4-6",
                                      "--max-coins", "500", "--timeout", "300"}));
  EXPECT_EQ(test::read_file(out_ / "stdin"), "prompt from a file\n");
}

TEST_F(LauncherProcessTest, EndsWithTheDaemonsStatus) {
  // A daemon killed by a signal has no exit status of its own, so the launcher reports 128 plus
  // the signal number, as shells do: SIGKILL is 9, giving 137.
  const std::vector<std::pair<std::string, int>> cases = {{"0", 0}, {"3", 3}, {"signal", 128 + 9}};
  for (const auto& [end, status] : cases) {
    EXPECT_EQ(run(beside_ / "bin" / "zembric", {"login"}, {}, end).status, status) << end;
  }
}

// The terminal closing or SIGTERM reaches the daemon through the launcher,
// which waits for it to finish (a chat settles its session) and ends with
// its status.
TEST_F(LauncherProcessTest, HangupAndTerminateArePassedOnAndWaitedFor) {
  for (const auto& [sig, name] : {std::pair(SIGHUP, "HUP"), std::pair(SIGTERM, "TERM")}) {
    SCOPED_TRACE(name);
    // Markers from the first round must go before the second starts. A leftover "waiting" would
    // end the wait below at once, and the signal could arrive before the new script has set its
    // traps. Removing a file that does not exist is not an error.
    fs::remove(out_ / "waiting");
    fs::remove(out_ / "told");
    // Started in the background because the test has to act while the launcher is still running;
    // run() returns only after the end.
    test::BackgroundProcess launcher({(beside_ / "bin" / "zembric").string(), "login"},
                                     {{"FAKE_DAEMON_OUT", out_.string()},
                                      {"FAKE_DAEMON_END", "told"},
                                      {"ZEMBRIC_LOG", std::nullopt},
                                      {"PATH", "/usr/bin:/bin"}},
                                     (out_ / "output").string());
    // The script creates this file after setting both traps, so once it exists a signal is caught
    // rather than ending the script by default.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(out_ / "waiting"); }));
    ASSERT_EQ(::kill(launcher.pid(), sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(launcher.pid(), &status, 0), launcher.pid());
    // waitpid has already reaped the launcher, so its pid may be reused and must not be acted on
    // again.
    launcher.forget();
    // The launcher must exit normally instead of dying from the signal itself; the exit status is
    // meaningful only in that case. The 5 checked next comes from the script's trap.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_EQ(test::read_file(out_ / "told"), std::string(name) + "\n");
  }
}

// The search folder goes in front of the usual ones, which stay because the script still needs
// cat. The spelling "enroll" reaches the daemon as "enrol".
TEST_F(LauncherProcessTest, DaemonOnPathWhenNoneIsBeside) {
  const auto result =
      run(alone_ / "bin" / "zembric", {"enroll"}, {}, "0", on_path_.string() + ":/usr/bin:/bin");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(received_args(), std::vector<std::string>{"enrol"});
}

TEST_F(LauncherProcessTest, MissingDaemonEndsWithStatusOne) {
  const auto result = run(alone_ / "bin" / "zembric", {"hello"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "zembric: failed to spawn zembric-daemon: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(out_ / "args"));
}

TEST_F(LauncherProcessTest, PrintedTextsStartNoDaemon) {
  const auto help = run(beside_ / "bin" / "zembric", {"help", "me"});
  EXPECT_EQ(help.status, 0);
  // Pins the length of the help text in bytes, so a change to that text has to change this number
  // too.
  EXPECT_EQ(help.out.size(), 1315u);
  const auto status = run(beside_ / "bin" / "zembric", {"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(status.out.empty());
  EXPECT_TRUE(status.err.starts_with("zembric status: not available"));
  const auto bad = run(beside_ / "bin" / "zembric", {"one", "two"});
  EXPECT_EQ(bad.status, 2);
  // One check covers all three runs, since the recording would remain from whichever run had
  // started the daemon.
  EXPECT_FALSE(fs::exists(out_ / "args"));
}

// The launcher beside the real daemon: a request for a command's help prints
// that help and nothing else happens (no sign-in, no sign-out, no device, no
// MCP server answering on standard output).
TEST(LauncherWithDaemonTest, HelpOfACommandThatDropsItsWordsDoesNothingElse) {
  struct Case {
    std::vector<std::string> args;
    // Names the daemon's own subcommand, which can differ from the word typed: "mcp" leads to the
    // help of "mcp-serve".
    std::string usage;
  };
  const std::vector<Case> cases = {
      {{"login", "--help"}, "Usage: zembric-daemon login"},
      {{"logout", "-h"}, "Usage: zembric-daemon logout"},
      {{"enrol", "extra", "--help"}, "Usage: zembric-daemon enrol"},
      {{"mcp", "-h"}, "Usage: zembric-daemon mcp-serve"},
  };
  // Shared by all cases, so a file changed by one case also shows up in the checks of those after
  // it.
  test::TempDir root;
  const auto bin = root.path() / "bin";
  const auto home = root.path() / "home";
  fs::create_directories(bin);
  fs::create_directories(home / ".zembric");
  fs::copy_file(ZEMBRIC_LAUNCHER_BINARY, bin / "zembric");
  fs::create_symlink(ZEMBRIC_DAEMON_BINARY, bin / "zembric-daemon");
  // Signed in: a logout that ran would remove it.
  const auto tokens = home / ".zembric" / "tokens.enc";
  test::write_file(tokens, "not really a token store");
  // A complete request on one line. An MCP server that did start would read it from standard input
  // and answer with a "jsonrpc" line, which is what the output check below looks for.
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
      R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv{(bin / "zembric").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // HOME and the socket path point into the temporary folder, and the relay address at this
    // machine, so the real daemon works away from the user's own files.
    const auto result =
        test::run_process(argv, {.input = initialize,
                                 .env = {{"HOME", home.string()},
                                         {"XDG_RUNTIME_DIR", std::nullopt},
                                         {"ZEMBRIC_TEST_IPC_SOCKET", (home / "user.sock").string()},
                                         {"ZEMBRIC_RELAY_URL", "http://127.0.0.1:9"},
                                         {"ZEMBRIC_LOG", std::nullopt},
                                         {"DBUS_SESSION_BUS_ADDRESS", ""},
                                         {"DISPLAY", std::nullopt},
                                         {"WAYLAND_DISPLAY", std::nullopt}}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(c.usage), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("jsonrpc"), std::string::npos) << result.out;
    EXPECT_EQ(test::read_file(tokens), "not really a token store");
    EXPECT_FALSE(fs::exists(home / ".zembric" / "device.key"));
  }
}

}  // namespace
}  // namespace zembric::launcher
