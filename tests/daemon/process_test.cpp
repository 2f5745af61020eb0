// The daemon as a whole process: exit statuses, the error report, what start-up
// writes and what it must not.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::daemon {
namespace {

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
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               {"--help"},
                                               {"--background", "--help"},
                                               {"--background", "wallet", "ledger", "--help"}}) {
    const auto result = daemon(args);
    EXPECT_EQ(result.status, 0) << args.back();
    EXPECT_FALSE(result.out.empty());
    EXPECT_TRUE(result.err.empty());
    EXPECT_FALSE(std::filesystem::exists(log_file()));
  }
  EXPECT_EQ(daemon({"--version"}).out, "zembric-daemon 0.4.15\n");
}

TEST_F(DaemonProcessTest, UnknownModeParsesThenFailsWithItsCause) {
  const auto result = daemon({"--mode", "User"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: unknown mode: User\n\nCaused by:\n    unknown daemon mode: User\n");
}

TEST_F(DaemonProcessTest, BrokenConfigurationStopsEveryCommand) {
  std::filesystem::create_directories(product_dir());
  test::write_file(product_dir() / "config.toml", "max_concurrent_tasks = 300\n");
  const auto result = daemon({"daemon", "logs"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      result.err,
      "Error: loading daemon config\n\nCaused by:\n    invalid value: integer `300`, expected u8 "
      "at line 1 column 24\n");
}

TEST_F(DaemonProcessTest, DaemonLogsPrintsTheFileExactly) {
  const auto missing = daemon({"daemon", "logs"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: log file not found at " + log_file().string() +
                             "\nThe daemon must have been started with --background for file "
                             "logging to be enabled.\n");

  for (const std::string& content :
       {std::string(), std::string("{\"a\":1}\nlast line without break")}) {
    test::write_file(log_file(), content);
    const auto result = daemon({"daemon", "logs"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, content);
  }

  std::filesystem::remove(log_file());
  std::filesystem::create_directory(log_file());
  const auto folder = daemon({"daemon", "logs"});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "Error: reading " + log_file().string() +
                            "\n\nCaused by:\n    Is a directory (os error 21)\n");
}

TEST_F(DaemonProcessTest, BackgroundLogsGoToTheFileAndAppend) {
  for (int run = 0; run < 2; ++run) {
    const auto result = daemon({"--background", "--mode", "helper-internal", "--log", "info"});
    EXPECT_TRUE(result.out.empty());
  }
  const auto text = test::read_file(log_file());
  std::size_t starts = 0;
  for (auto at = text.find("daemon starting"); at != std::string::npos;
       at = text.find("daemon starting", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u) << text;
}

TEST_F(DaemonProcessTest, CommandsNotYetBuiltFailPlainly) {
  const auto result = daemon({"wallet", "balance"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: `wallet` is not available in this build yet\n");
}

}  // namespace
}  // namespace zembric::daemon
