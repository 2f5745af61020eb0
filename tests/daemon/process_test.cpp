// The daemon as a whole process: exit statuses, the error report, what start-up
// writes and what it must not.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/background_process.hpp"
#include "support/run_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::daemon {
namespace {

// Runs the daemon binary as a whole process and checks its exit status, both output streams and
// the log file. The first fixture runs commands that end by themselves in a temporary home. The
// second keeps a helper-internal daemon alive in the background and reaches it through a socket,
// with socat or with further commands. A background daemon needs time to start, so those tests
// poll for a sign of life before they check anything else.
class DaemonProcessTest : public test::TempHomeTest {
 protected:
  test::ProcessResult daemon(std::vector<std::string> args) {
    args.insert(args.begin(), ZEMBRIC_DAEMON_BINARY);
    return test::run_process(args, {.input = {},
                                    .env = {{"HOME", home().string()},
                                            {"ZEMBRIC_LOG_FILTER", std::nullopt},
                                            {"ZEMBRIC_RELAY_URL", std::nullopt}}});
  }
  std::filesystem::path log_file() const { return product_dir() / "zembric-daemon.log"; }
};

TEST_F(DaemonProcessTest, HelpAndVersionExitZeroWithoutTouchingTheLogFile) {
  // The first row names its type because the loop takes the element type of the list from it; the
  // bare brace lists after it are converted to that type.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               {"--help"},
                                               {"--background", "--help"},
                                               {"--background", "wallet", "ledger", "--help"}}) {
    const auto result = daemon(args);
    EXPECT_EQ(result.status, 0) << args.back();
    EXPECT_FALSE(result.out.empty());
    EXPECT_TRUE(result.err.empty());
    // Holds even with --background, which otherwise turns on logging to this file: help has to end
    // the process before logging is set up.
    EXPECT_FALSE(std::filesystem::exists(log_file()));
  }
  EXPECT_EQ(daemon({"--version"}).out, "zembric-daemon 0.4.15\n");
}

TEST_F(DaemonProcessTest, UnknownModeParsesThenFailsWithItsCause) {
  // Mode names are matched with their case, so \"User\" is not \"user\". The option accepts the
  // text and the failure comes later, as status 1 with a cause below it.
  const auto result = daemon({"--mode", "User"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: unknown mode: User\n\nCaused by:\n    unknown daemon mode: User\n");
}

TEST_F(DaemonProcessTest, BrokenConfigurationStopsEveryCommand) {
  std::filesystem::create_directories(product_dir());
  // 300 does not fit a u8, whose largest value is 255. The name takes 20 columns and \" = \" three
  // more, so the number starts at column 24, as the message says.
  test::write_file(product_dir() / "config.toml", "max_concurrent_tasks = 300\n");
  // Printing the log has no use for the task limit, yet it fails, because the configuration is
  // loaded before the command runs.
  const auto result = daemon({"daemon", "logs"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      result.err,
      "Error: loading daemon config\n\nCaused by:\n    invalid value: integer `300`, expected u8 "
      "at line 1 column 24\n");
}

TEST_F(DaemonProcessTest, DaemonLogsPrintsTheFileExactly) {
  // No daemon has logged in this home yet, so the file does not exist.
  const auto missing = daemon({"daemon", "logs"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: log file not found at " + log_file().string() +
                             "\nThe daemon must have been started with --background for file "
                             "logging to be enabled.\n");

  // An empty log is a success with empty output, not a missing file. The second text has no final
  // line break, and none may be added.
  for (const std::string& content :
       {std::string(), std::string("{\"a\":1}\nlast line without break")}) {
    test::write_file(log_file(), content);
    const auto result = daemon({"daemon", "logs"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, content);
  }

  std::filesystem::remove(log_file());
  // A directory under the log's name exists but cannot be read as a file, which must give the read
  // error and not the \"not found\" text. Error 21 is EISDIR on Linux.
  std::filesystem::create_directory(log_file());
  const auto folder = daemon({"daemon", "logs"});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "Error: reading " + log_file().string() +
                            "\n\nCaused by:\n    Is a directory (os error 21)\n");
}

TEST_F(DaemonProcessTest, PermissionPromptWithoutAUserDaemonFailsWithStatusOne) {
  const auto result = daemon({"permission", "prompt"});
  EXPECT_EQ(result.status, 1);
  // This fixture sets no socket variable, so the path is the default one below the product
  // directory. Only the start is compared, as the cause that follows comes from the failed
  // connection.
  EXPECT_TRUE(result.err.starts_with("Error: connecting to daemon named pipe " +
                                     (product_dir() / "run" / "zembric-helper-user.sock").string()))
      << result.err;
  EXPECT_TRUE(result.out.empty());
}

}  // namespace
}  // namespace zembric::daemon

namespace zembric::daemon {
namespace {

// Puts the socket inside the temporary home and hands its path to the background daemon and to the
// commands alike, so that they meet there and not at a daemon of the machine's user.
class HelperInternalModeTest : public test::TempHomeTest {
 protected:
  std::string socket() const { return (home() / "helper.sock").string(); }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home().string()},
            {"ZEMBRIC_TEST_IPC_SOCKET", socket()},
            {"ZEMBRIC_LOG_FILTER", std::nullopt}};
  }
  test::ProcessResult daemon(std::vector<std::string> args) const {
    args.insert(args.begin(), ZEMBRIC_DAEMON_BINARY);
    return test::run_process(args, {.input = {}, .env = env()});
  }
  // Sends one line and returns what comes back. Standard input ends right after the line, and -t2
  // makes socat wait up to two seconds for the answer after that. Without a listener the output is
  // empty, which lets callers poll with it.
  test::ProcessResult socat(const std::string& line) const {
    return test::run_process({"socat", "-t2", "-", "UNIX-CONNECT:" + socket()},
                             {.input = line + "\n", .env = {}});
  }
};

TEST_F(HelperInternalModeTest, ServesStatusAndRefusesASecondInstance) {
  const auto log = (home() / "first.log").string();
  test::BackgroundProcess first({ZEMBRIC_DAEMON_BINARY, "--mode", "helper-internal"}, env(), log);
  const std::string status = R"({"jsonrpc":"2.0","id":7,"method":"status"})";
  // The socket is not there at once after the start, so the request is repeated until a result
  // comes. If none does, the daemon's log is shown with the failure.
  ASSERT_TRUE(test::wait_until([&] {
    return socat(status).out.find("\"result\"") != std::string::npos;
  })) << test::read_file(log);
  EXPECT_NE(socat(status).out.find(R"("version":"0.4.15")"), std::string::npos);

  const auto second = daemon({"--mode", "helper-internal"});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.err.starts_with("Error: IPC server error\n\nCaused by:\n")) << second.err;
  EXPECT_NE(second.err.find("pgrep -a zembric-daemon"), std::string::npos) << second.err;
  // The first daemon still answers after the second has failed, so the failed start neither
  // removed nor took over its socket.
  EXPECT_NE(socat(status).out.find(R"("id":7,"result")"), std::string::npos);

  // Shutdown belongs to the user daemon; this mode refuses it.
  const auto stop = daemon({"daemon", "stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err,
            "Error: shutdown failed: shutdown failed: shutdown not supported in this mode\n");
}

TEST_F(HelperInternalModeTest, BackgroundLogsGoToTheFileAndAppend) {
  const auto log_file = product_dir() / "zembric-daemon.log";
  const auto console = (home() / "console.log").string();
  // The file must hold one listening line after the first run and two after the second. If a start
  // emptied the file, the second run would find one line and never reach its count. The daemon is
  // scoped to one pass because two instances cannot serve the socket together.
  for (int run = 1; run <= 2; ++run) {
    test::BackgroundProcess daemon(
        {ZEMBRIC_DAEMON_BINARY, "--background", "--mode", "helper-internal", "--log", "info"},
        env(), console);
    ASSERT_TRUE(test::wait_until([&] {
      std::error_code ignored;
      // The file may not exist yet. The error_code overload reports that as false instead of
      // throwing out of the poll.
      if (!std::filesystem::exists(log_file, ignored)) return false;
      const auto text = test::read_file(log_file);
      std::size_t listening = 0;
      // Counts the occurrences; each search starts one past the last hit so that the same line is
      // not found again.
      for (auto at = text.find("IPC server listening"); at != std::string::npos;
           at = text.find("IPC server listening", at + 1)) {
        ++listening;
      }
      return listening == static_cast<std::size_t>(run);
    })) << test::read_file(console);
  }
  // With --background nothing may reach the standard streams, even at level info.
  EXPECT_EQ(test::read_file(console), "");
}

TEST_F(HelperInternalModeTest, StopWithoutADaemonNamesTheSocket) {
  const auto stop = daemon({"daemon", "stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_TRUE(stop.err.starts_with("Error: connecting to daemon named pipe " + socket() +
                                   "\nIs `zembric-daemon --mode user` running?\n\nCaused by:\n"))
      << stop.err;
}

}  // namespace
}  // namespace zembric::daemon
