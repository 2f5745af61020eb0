// The launcher as a whole process: a copy of it sits beside (or away from) a
// recording stand-in of zembric-daemon, which writes down what it received and
// ends the way the test asks.

#include <gtest/gtest.h>

#include <filesystem>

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
  *) exit "${FAKE_DAEMON_END:-0}" ;;
esac
)";

class LauncherProcessTest : public ::testing::Test {
 protected:
  LauncherProcessTest() {
    fs::create_directories(beside_ / "bin");
    fs::create_directories(alone_ / "bin");
    fs::create_directories(on_path_);
    fs::create_directories(out_);
    for (const auto& folder : {beside_ / "bin", alone_ / "bin"}) {
      fs::copy_file(ZEMBRIC_LAUNCHER_BINARY, folder / "zembric");
    }
    for (const auto& folder : {beside_ / "bin", on_path_}) {
      test::write_file(folder / "zembric-daemon", kFakeDaemon);
      fs::permissions(folder / "zembric-daemon", fs::perms::owner_all);
    }
  }

  test::ProcessResult run(const fs::path& launcher, std::vector<std::string> args,
                          std::string input = {}, std::string end = "0",
                          std::string path_var = "/usr/bin:/bin") {
    // `env -C` gives the launcher a working folder of the test's choosing.
    args.insert(args.begin(), {"/usr/bin/env", "-C", work_.string(), launcher.string()});
    return test::run_process(args, {.input = std::move(input),
                                    .env = {{"FAKE_DAEMON_OUT", out_.string()},
                                            {"FAKE_DAEMON_END", end},
                                            {"FAKE_DAEMON_MARK", "inherited"},
                                            {"ZEMBRIC_LOG", std::nullopt},
                                            {"PATH", path_var}}});
  }

  std::vector<std::string> received_args() const {
    const auto text = test::read_file(out_ / "args");
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  test::TempDir root_;
  fs::path beside_ = root_.path() / "beside";
  fs::path alone_ = root_.path() / "alone";
  fs::path on_path_ = root_.path() / "path-bin";
  fs::path out_ = root_.path() / "out";
  fs::path work_ = root_.path();
};

TEST_F(LauncherProcessTest, DaemonBesideTheLauncherSharesStreamsFolderAndEnvironment) {
  const auto result =
      run(beside_ / "bin" / "zembric", {"donor", "--model", "a b", "'$(x)'"}, "piped input");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "daemon says hi\n");
  EXPECT_EQ(received_args(),
            (std::vector<std::string>{"--mode", "donor", "--model", "a b", "'$(x)'"}));
  EXPECT_EQ(test::read_file(out_ / "cwd"), work_.string() + "\n");
  EXPECT_EQ(test::read_file(out_ / "stdin"), "piped input");
  EXPECT_EQ(test::read_file(out_ / "mark"), "inherited");
}

TEST_F(LauncherProcessTest, PromptFromStandardInputWhenNoneIsGiven) {
  const auto result = run(beside_ / "bin" / "zembric", {}, "prompt from a file\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(received_args(),
            (std::vector<std::string>{"--log", "info", "delegate", "--model", "claude-sonnet-4-6",
                                      "--max-coins", "500", "--timeout", "300"}));
  EXPECT_EQ(test::read_file(out_ / "stdin"), "prompt from a file\n");
}

TEST_F(LauncherProcessTest, EndsWithTheDaemonsStatus) {
  const std::vector<std::pair<std::string, int>> cases = {{"0", 0}, {"3", 3}, {"signal", 128 + 9}};
  for (const auto& [end, status] : cases) {
    EXPECT_EQ(run(beside_ / "bin" / "zembric", {"login"}, {}, end).status, status) << end;
  }
}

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
  EXPECT_EQ(help.out.size(), 1315u);
  const auto status = run(beside_ / "bin" / "zembric", {"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(status.out.empty());
  EXPECT_TRUE(status.err.starts_with("zembric status: not available"));
  const auto bad = run(beside_ / "bin" / "zembric", {"one", "two"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_FALSE(fs::exists(out_ / "args"));
}

}  // namespace
}  // namespace zembric::launcher
