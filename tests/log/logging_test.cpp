/*
 * Exercises the process-wide logger from installation to shutdown, through the same macros the
 * program uses. The fixture installs a logger that writes into a sink held in memory, and the
 * tests read the lines back as JSON. Further tests cover the choice of console stream, the debug
 * toggle that swaps the filter at run time, and background writing to a file. Since one logger
 * serves the whole process and a second install is refused, each test starts and ends with a
 * reset.
 */
#include "log/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::log {
namespace {

// Lies below zembric_daemon::mode, so directives for that module apply to it.
constexpr std::string_view kTarget = "zembric_daemon::mode::user";
constexpr std::string_view kToggleMessage = "log level changed by admin remote toggle";

// Collects lines in memory. Writing and reading both take the lock, and reading returns a copy, so
// a caller can go through the result while further lines arrive.
class CaptureSink final : public LineSink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // mutable because lines() is const but still has to lock.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Requires the newline at the end of each line; text that is not valid JSON makes the parser throw
// and so fails the test.
std::vector<nlohmann::json> parse_lines(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> parsed;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.ends_with('\n'));
    parsed.push_back(nlohmann::json::parse(line));
  }
  return parsed;
}

// Leaves the newline on each piece because parse_lines checks for it: "a\nb\n" gives "a\n" and
// "b\n", and empty text gives no pieces.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

class LoggingTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps a logger left by another test out of this one, and keeps this
  // fixture's sink and notice callback from being used by a later test.
  void SetUp() override { reset_logging_for_tests(); }
  void TearDown() override { reset_logging_for_tests(); }

  // Sets the filter variable explicitly, so these tests do not go by the environment; the test
  // that wants the environment builds its options by hand.
  LoggingOptions options(std::string log_text, std::optional<std::string> variable = std::nullopt) {
    LoggingOptions o;
    o.log = std::move(log_text);
    o.filter_variable = std::move(variable);
    o.console_sink = sink_;
    o.notice = [this](std::string_view line) { notices_.emplace_back(line); };
    return o;
  }

  void install(std::string log_text, std::optional<std::string> variable = std::nullopt) {
    install_logging(options(std::move(log_text), std::move(variable)));
  }

  std::vector<nlohmann::json> lines() const { return parse_lines(sink_->lines()); }

  // The `debug` field of every admin toggle line, in order.
  std::vector<bool> toggles() const {
    std::vector<bool> values;
    for (const auto& line : lines()) {
      // Other events share the sink, so lines are picked by message before their level and target
      // are checked.
      if (line["fields"]["message"] != kToggleMessage) continue;
      EXPECT_EQ(line["level"], "INFO");
      EXPECT_EQ(line["target"], "zembric_daemon::logging");
      values.push_back(line["fields"]["debug"].get<bool>());
    }
    return values;
  }

  // Shared with the logger, so the captured lines can still be read after a reset.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::vector<std::string> notices_;
};

TEST_F(LoggingTest, FilteredEventsEvaluateNeitherMessageNorFields) {
  install("warn");
  int evaluated = 0;
  // Counts its calls, which reveals whether the macro evaluated its arguments at all.
  auto expensive = [&] {
    ++evaluated;
    return std::string("value");
  };
  ZLOG_INFO(kTarget, expensive(), {"field", expensive()});
  EXPECT_EQ(evaluated, 0);
  EXPECT_THAT(sink_->lines(), ::testing::IsEmpty());

  ZLOG_WARN(kTarget, expensive(), {"field", expensive()});
  // One call for the message and one for the field; the filtered event before it added none.
  EXPECT_EQ(evaluated, 2);
  ASSERT_EQ(lines().size(), 1u);
}

TEST_F(LoggingTest, NothingIsWrittenBeforeInstall) {
  ZLOG_ERROR(kTarget, "too early");
  EXPECT_FALSE(enabled(Level::error, kTarget));
  install("info");
  // The early event is lost, not held back and written once a logger exists.
  EXPECT_THAT(sink_->lines(), ::testing::IsEmpty());
}

TEST_F(LoggingTest, EventBecomesOneJsonLine) {
  install("info");
  ZLOG_INFO(kTarget, "relay connected", {"url", "wss://relay"}, {"attempt", 2});
  ZLOG_ERROR(kTarget, "no fields");
  const auto parsed = lines();
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["level"], "INFO");
  EXPECT_EQ(parsed[0]["target"], kTarget);
  // Plain json compares objects without regard to key order; the order has its own test with the
  // line format.
  EXPECT_EQ(
      parsed[0]["fields"],
      (nlohmann::json{{"message", "relay connected"}, {"url", "wss://relay"}, {"attempt", 2}}));
  EXPECT_TRUE(std::regex_match(parsed[0]["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(parsed[1]["fields"], (nlohmann::json{{"message", "no fields"}}));
}

TEST_F(LoggingTest, VariableChoiceAppliesToInstalledLogger) {
  install("warn", "debug");
  ZLOG_DEBUG(kTarget, "shown");
  EXPECT_EQ(lines().size(), 1u);
  reset_logging_for_tests();

  // The text "not a directive" spoils the whole variable, so "warn" decides and the info event is
  // hidden.
  install("warn", "debug,not a directive");
  ZLOG_INFO(kTarget, "hidden");
  ZLOG_WARN(kTarget, "shown");
  // The sink outlives the reset: one line from the first logger and one from the second.
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_THAT(notices_, ::testing::IsEmpty());
}

TEST_F(LoggingTest, VariableIsReadFromTheEnvironmentByDefault) {
  test::ScopedEnv env(std::string(kFilterVariable), "zembric_daemon::mode=trace");
  LoggingOptions o;
  o.log = "error";
  o.console_sink = sink_;
  install_logging(o);
  // Trace can only come from the variable, as the configured text allows errors alone. The relay
  // target matches no directive in it, so its warnings are refused.
  EXPECT_TRUE(enabled(Level::trace, kTarget));
  EXPECT_FALSE(enabled(Level::warn, "zembric_daemon::relay"));
}

TEST_F(LoggingTest, IgnoredDirectivesGoToStandardError) {
  LoggingOptions o = options("info,bogus");
  // Without a callback the notices are written to standard error, which has to be captured before
  // the install that produces them.
  o.notice = nullptr;
  ::testing::internal::CaptureStderr();
  install_logging(o);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ignoring `bogus`: invalid level `bogus`, expected one of `trace`, `debug`, `info`, "
            "`warn`, `error`, `off`\n");
  EXPECT_TRUE(enabled(Level::info, kTarget));
}

TEST_F(LoggingTest, ConsoleStreamIsStandardErrorWhenAsked) {
  LoggingOptions o = options("info");
  // With no sink given, the console setting decides which stream is written to.
  o.console_sink = nullptr;
  o.console = ConsoleStream::standard_error;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  install_logging(o);
  ZLOG_INFO(kTarget, "to stderr");
  const auto out = ::testing::internal::GetCapturedStdout();
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  ASSERT_EQ(split_lines(err).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(err)["fields"]["message"], "to stderr");
}

TEST_F(LoggingTest, SecondInstallFailsAndKeepsTheFirst) {
  install("info");
  try {
    install("trace");
    FAIL() << "expected an error";
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "logging is already installed");
  }
  // Debug would pass if the refused install had put its "trace" filter in place.
  EXPECT_FALSE(enabled(Level::debug, kTarget));
  ZLOG_INFO(kTarget, "still here");
  EXPECT_EQ(lines().size(), 1u);
}

struct ToggleCase {
  const char* name;
  const char* log_text;
  // The values passed to set_debug_logging in turn; toggle_lines lists the "debug" values of the
  // log lines they should cause, one for each real change.
  std::vector<bool> calls;
  std::vector<bool> toggle_lines;
  bool info_passes;
  bool debug_passes;
};

void PrintTo(const ToggleCase& c, std::ostream* os) {
  *os << c.name;
}

// LoggingTest is already a GoogleTest fixture, so the parameter is added through the interface
// class; TestWithParam would bring in a second Test base.
class DebugToggleTest : public LoggingTest, public ::testing::WithParamInterface<ToggleCase> {};

TEST_P(DebugToggleTest, ReloadsOnlyOnChange) {
  const auto& c = GetParam();
  install(c.log_text);
  for (const bool value : c.calls) set_debug_logging(value);
  EXPECT_EQ(toggles(), c.toggle_lines);
  EXPECT_EQ(enabled(Level::info, kTarget), c.info_passes);
  EXPECT_EQ(enabled(Level::debug, kTarget), c.debug_passes);
}

// The remembered value begins as false, so a first false changes nothing and "warn" stays.
// Starting from "warn", true then false ends at "info", not back at "warn", which is why info
// passes there. A per-target directive is lost in the same way: after the toggle goes off, debug
// is refused even for the module that began at trace.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DebugToggleTest,
    ::testing::Values(
        ToggleCase{"first_false_does_nothing", "warn", {false}, {}, false, false},
        ToggleCase{"true_twice_reloads_once", "info", {true, true}, {true}, true, true},
        ToggleCase{
            "then_false_reloads_to_info", "info", {true, true, false}, {true, false}, true, false},
        ToggleCase{"off_again_means_info_not_the_start_filter",
                   "warn",
                   {true, false},
                   {true, false},
                   true,
                   false},
        ToggleCase{"target_directives_are_replaced_too",
                   "zembric_daemon::mode=trace",
                   {true, false},
                   {true, false},
                   true,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggingTest, DebugToggleBeforeInstallOnlyRemembersTheValue) {
  set_debug_logging(true);
  install("warn");
  EXPECT_FALSE(enabled(Level::info, kTarget));
  set_debug_logging(true);  // same value as remembered: no reload
  EXPECT_FALSE(enabled(Level::info, kTarget));
  // The first real change since the install: it writes one toggle line and replaces "warn" with
  // "info".
  set_debug_logging(false);
  EXPECT_EQ(toggles(), std::vector<bool>{false});
  EXPECT_TRUE(enabled(Level::info, kTarget));
}

class BackgroundLoggingTest : public LoggingTest {
 protected:
  LoggingOptions background_options() {
    LoggingOptions o = options("info");
    o.background = true;
    // A callable, not a path, so that a test can replace it with one that throws.
    o.log_dir = [this] { return dir_.path(); };
    return o;
  }
  std::filesystem::path log_file() const { return dir_.path() / "zembric-daemon.log"; }

  test::TempDir dir_;
};

TEST_F(BackgroundLoggingTest, AppendsAcrossRunsAndWritesEverythingBeforeExit) {
  install_logging(background_options());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  {
    // The jthreads join at the end of this block, so all 2000 events have been logged before
    // shutdown_logging is called.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) {
          ZLOG_INFO(kTarget, "first run", {"thread", t}, {"i", i});
        }
      });
    }
  }
  shutdown_logging();
  struct stat info {};
  ASSERT_EQ(::stat(log_file().c_str(), &info), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  reset_logging_for_tests();

  install_logging(background_options());
  ZLOG_WARN(kTarget, "second run");
  shutdown_logging();

  // In background mode lines go to the file and the console sink receives none.
  EXPECT_THAT(sink_->lines(), ::testing::IsEmpty());
  const auto parsed = parse_lines(split_lines(test::read_file(log_file())));
  // 4 threads times 500 lines, plus the one from the second run, makes 2001; fewer would mean lost
  // lines or a file overwritten by the second install.
  ASSERT_EQ(parsed.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  // Each thread's lines keep their order.
  std::vector<int> next(kThreads, 0);
  // Threads may interleave in any way, so each line is compared with its own thread's counter. The
  // bound leaves out the last line, which belongs to the second run and has no thread field.
  for (std::size_t i = 0; i + 1 < parsed.size(); ++i) {
    const int t = parsed[i]["fields"]["thread"];
    EXPECT_EQ(parsed[i]["fields"]["i"], next[t]++);
  }
  EXPECT_EQ(parsed.back()["fields"]["message"], "second run");
}

TEST_F(BackgroundLoggingTest, UnresolvableFolderIsReportedWithContext) {
  LoggingOptions o = background_options();
  o.log_dir = []() -> std::filesystem::path { throw util::Error("cannot resolve home directory"); };
  try {
    install_logging(o);
    FAIL() << "expected an error";
  } catch (const util::Error& e) {
    // The chain lists the outer context first and the original cause after it.
    EXPECT_EQ(util::error_chain(e), (std::vector<std::string>{"resolving zembric log directory",
                                                              "cannot resolve home directory"}));
  }
  // Nothing was installed: a later install works.
  install("info");
  EXPECT_TRUE(enabled(Level::info, kTarget));
}

}  // namespace
}  // namespace zembric::log
