/*
 * Checks how load_daemon_config turns config.toml in the product folder into a DaemonConfig, and
 * which error it raises when it can't. Each test puts a file, a folder, a link or nothing at that
 * path inside a temporary home and then calls the load. Table rows pair a file text with either an
 * edit of the default record or an exact message, so a key that the file leaves out has to keep
 * its default. TOML syntax errors have a table of their own, because there only the position at
 * the end of the message is compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/daemon_config.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::core {
namespace {

namespace fs = std::filesystem;

class LoadConfigTest : public test::TempHomeTest {
 protected:
  void write_config(std::string_view text) {
    fs::create_directories(product_dir());
    test::write_file(product_dir() / "config.toml", text);
  }
  // The message of the load's failure; fails the test when it succeeds.
  static std::string load_error() {
    // Only util::Error is turned into text. An exception of an unrelated type leaves the function,
    // and GoogleTest reports it as a failure of the running test.
    try {
      load_daemon_config();
    } catch (const util::Error& error) {
      EXPECT_EQ(error.cause(), nullptr) << "the load adds no context of its own";
      return error.what();
    }
    // ADD_FAILURE rather than FAIL, because FAIL returns without a value and this function has to
    // return a string.
    ADD_FAILURE() << "load succeeded";
    return {};
  }
};

// The load runs first, since the other two checks look at what it left behind: the folder has to
// exist, but no file with defaults written into it.
TEST_F(LoadConfigTest, NoFileGivesTheDefaultsAndCreatesTheProductFolder) {
  EXPECT_EQ(load_daemon_config(), default_daemon_config());
  EXPECT_TRUE(fs::is_directory(product_dir()));
  EXPECT_FALSE(fs::exists(product_dir() / "config.toml"));
}

// Literals pin the defaults, because other tests in this file build their expectation from
// default_daemon_config() and would follow a changed default without failing.
TEST_F(LoadConfigTest, DefaultsAreTheDocumentedValues) {
  const DaemonConfig config = default_daemon_config();
  EXPECT_EQ(config.mode, DaemonMode::user);
  EXPECT_EQ(config.relay_url, "https://api.zembric.example");
  EXPECT_EQ(config.access_token, std::nullopt);
  EXPECT_EQ(config.max_concurrent_tasks, 2);
  EXPECT_EQ(config.quiet_hours_start, std::nullopt);
  EXPECT_EQ(config.quiet_hours_end, std::nullopt);
  EXPECT_EQ(config.per_task_token_cap, std::nullopt);
  EXPECT_EQ(config.weekly_token_budget, std::nullopt);
  EXPECT_TRUE(config.excluded_categories.empty());
  EXPECT_EQ(config.donor_model, "claude-sonnet-4-6");
  EXPECT_TRUE(config.donor_models.empty());
  EXPECT_EQ(config.plan_type, std::nullopt);
  EXPECT_EQ(config.idle_timeout_seconds, 30u);
}

// One row of the file table. A non-empty `error` selects the failure branch of the test; ok()
// leaves it empty and fails() leaves `change` empty.
struct LoadCase {
  const char* name;
  std::string file;
  // Applied to the defaults to give the expected record; unused when `error` is set.
  std::function<void(DaemonConfig&)> change;
  std::string error;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LoadCase; without it a failure shows the row as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from LoadConfigTest.
class LoadConfigCaseTest : public LoadConfigTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadConfigCaseTest, ReadsTheRecordOrFailsWithTheReadersMessage) {
  write_config(GetParam().file);
  if (!GetParam().error.empty()) {
    EXPECT_EQ(load_error(), GetParam().error);
    return;
  }
  DaemonConfig expected = default_daemon_config();
  // Rows with a null function expect plain defaults; calling an empty std::function would throw
  // std::bad_function_call.
  if (GetParam().change) GetParam().change(expected);
  EXPECT_EQ(load_daemon_config(), expected);
}

LoadCase ok(const char* name, std::string file, std::function<void(DaemonConfig&)> change) {
  return {name, std::move(file), std::move(change), {}};
}
LoadCase fails(const char* name, std::string file, std::string error) {
  return {name, std::move(file), nullptr, std::move(error)};
}

// Shared tail of the mode errors, used after both `unknown variant` and `invalid type`.
// parse_daemon_mode lists the same texts.
const std::string kModeExpectation = "expected one of `user`, `donor`, `helper-internal`";

// Columns count from 1 and, for a key with its value on the same line, point at the start of the
// value: `max_concurrent_tasks` has 20 characters and ` = ` has 3, so the value starts at column
// 24, minus sign included. The u8 rows test both ends: 0 and 255 load, -1 and 256 fail. Known
// names below a table header do not count, which is why 300 under `[daemon]` loads while 300 at
// the top level fails.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadConfigCaseTest,
    ::testing::Values(
        ok("Empty", "", nullptr), ok("CommentsOnly", "# settings\n\n   # nothing yet\n", nullptr),
        ok("OneModel", "donor_model = \"gemini-2.5-flash\"\n",
           [](auto& c) { c.donor_model = "gemini-2.5-flash"; }),
        ok("EveryKey",
           "idle_timeout_seconds = 0\n"  // order in the file does not matter
           "mode = \"donor\"\n"
           "relay_url = \"https://relay.test/\"\n"
           "access_token = \"static-token\"\n"
           "max_concurrent_tasks = 4\n"
           "quiet_hours_start = \"22:00\"\n"
           "quiet_hours_end = 'not a time'\n"
           "per_task_token_cap = 50000\n"
           "weekly_token_budget = 9223372036854775807\n"
           "excluded_categories = [\"gambling\", \"crypto\"]\n"
           "donor_model = \"\"\n"
           "donor_models = [\"claude-opus-4-1\", \"gemini-2.5-pro\", \"claude-opus-4-1\"]\n"
           "plan_type = \"max\"\n",
           [](auto& c) {
             c.mode = DaemonMode::donor;
             c.relay_url = "https://relay.test/";
             c.access_token = "static-token";
             c.max_concurrent_tasks = 4;
             c.quiet_hours_start = "22:00";
             // Quiet hours are kept as text and not checked as a time. The single quotes in the
             // file are TOML's literal string form.
             c.quiet_hours_end = "not a time";
             c.per_task_token_cap = 50000;
             // The largest signed 64-bit integer; the syntax table below shows that one more is
             // refused.
             c.weekly_token_budget = 9223372036854775807u;
             c.excluded_categories = {"gambling", "crypto"};
             // An empty text in the file replaces the default model instead of counting as not
             // set.
             c.donor_model = "";
             c.donor_models = {"claude-opus-4-1", "gemini-2.5-pro", "claude-opus-4-1"};
             c.plan_type = "max";
             c.idle_timeout_seconds = 0;
           }),
        ok("HelperInternal", "mode = \"helper-internal\"",
           [](auto& c) { c.mode = DaemonMode::helper_internal; }),
        ok("EscapesInStrings", "plan_type = \"a\\\"b\\\\c\\n\\u00e9\"\n",
           [](auto& c) { c.plan_type = "a\"b\\c\n\xc3\xa9"; }),
        ok("EmptyLists", "excluded_categories = []\ndonor_models = []\n", nullptr),
        ok("U8Lowest", "max_concurrent_tasks = 0", [](auto& c) { c.max_concurrent_tasks = 0; }),
        ok("U8Highest", "max_concurrent_tasks = 255",
           [](auto& c) { c.max_concurrent_tasks = 255; }),
        ok("QuotedNumberIsText", "quiet_hours_start = \"22\"",
           [](auto& c) { c.quiet_hours_start = "22"; }),
        ok("UnknownKeysAndTablesIgnored",
           "colour = \"red\"\nmax_concurrent_tasks = 3\n[extra]\nmode = 7\n[[list]]\nx = 1\n",
           [](auto& c) { c.max_concurrent_tasks = 3; }),
        ok("KnownKeysUnderATableHeaderIgnored",
           "[daemon]\nmode = \"donor\"\nmax_concurrent_tasks = 300\ndonor_model = \"x\"\n",
           nullptr),
        fails("U8TooLarge", "max_concurrent_tasks = 256",
              "invalid value: integer `256`, expected u8 at line 1 column 24"),
        fails("U8FarTooLarge", "max_concurrent_tasks = 300",
              "invalid value: integer `300`, expected u8 at line 1 column 24"),
        fails("U8Negative", "max_concurrent_tasks = -1",
              "invalid value: integer `-1`, expected u8 at line 1 column 24"),
        fails("U8Float", "max_concurrent_tasks = 2.0",
              "invalid type: floating point `2.0`, expected u8 at line 1 column 24"),
        fails("U8FloatFraction", "max_concurrent_tasks = 2.5e-3",
              "invalid type: floating point `0.0025`, expected u8 at line 1 column 24"),
        fails("U8String", "max_concurrent_tasks = \"2\"",
              "invalid type: string \"2\", expected u8 at line 1 column 24"),
        fails("U64Negative", "idle_timeout_seconds = -1",
              "invalid value: integer `-1`, expected u64 at line 1 column 24"),
        fails("OptionalU64Negative", "mode = \"user\"\nper_task_token_cap = -5",
              "invalid value: integer `-5`, expected u64 at line 2 column 22"),
        fails("OptionalU64Boolean", "weekly_token_budget = true",
              "invalid type: boolean `true`, expected u64 at line 1 column 23"),
        fails("TextInteger", "quiet_hours_start = 22",
              "invalid type: integer `22`, expected a string at line 1 column 21"),
        fails("TextFloat", "relay_url = 1.5",
              "invalid type: floating point `1.5`, expected a string at line 1 column 13"),
        fails("TextDate", "access_token = 1979-05-27",
              "invalid type: datetime, expected a string at line 1 column 16"),
        fails("TextArray", "donor_model = [\"a\"]",
              "invalid type: sequence, expected a string at line 1 column 15"),
        fails("TextTable", "plan_type = { name = \"max\" }",
              "invalid type: map, expected a string at line 1 column 13"),
        fails("ListString", "excluded_categories = \"gambling\"",
              "invalid type: string \"gambling\", expected a sequence at line 1 column 23"),
        fails("ListElementNotText", "donor_models = [\"a\",\n  1]",
              "invalid type: integer `1`, expected a string at line 2 column 3"),
        fails("ModeCapitalised", "mode = \"User\"",
              "unknown variant `User`, " + kModeExpectation + " at line 1 column 8"),
        fails("ModeUnderscore", "mode = \"helper_internal\"",
              "unknown variant `helper_internal`, " + kModeExpectation + " at line 1 column 8"),
        fails("ModeNotText", "mode = 1",
              "invalid type: integer `1`, " + kModeExpectation + " at line 1 column 8"),
        fails("ModeTableHeader", "[mode]\nuser = true\n",
              "invalid type: map, " + kModeExpectation + " at line 1 column 1"),
        fails("NoPartialApplication", "mode = \"donor\"\ndonor_model = \"x\"\nplan_type = 3\n",
              "invalid type: integer `3`, expected a string at line 3 column 13")),
    [](const auto& info) { return std::string(info.param.name); });

struct SyntaxCase {
  const char* name;
  std::string file;
  // Starts with the space before `at`, so the suffix match covers the whole position phrase.
  std::string position;
};
void PrintTo(const SyntaxCase& c, std::ostream* os) {
  *os << c.name;
}

class LoadConfigSyntaxTest : public LoadConfigTest,
                             public ::testing::WithParamInterface<SyntaxCase> {};

TEST_P(LoadConfigSyntaxTest, GivesTheTomlReadersMessageWithItsPosition) {
  write_config(GetParam().file);
  // The description is the TOML library's own wording; the position is ours.
  const std::string message = load_error();
  EXPECT_THAT(message, ::testing::EndsWith(GetParam().position));
  // A message longer than the position proves that some description comes before it.
  EXPECT_GT(message.size(), GetParam().position.size());
}

// `relay_url =` has 11 characters, so the missing value is reported at column 12, the end of the
// line. A repeated key is reported at its second value, column 8, not at the key. The 19 digits of
// the oversized integer fill columns 24 to 42, and the position is just past them, at 43.
INSTANTIATE_TEST_SUITE_P(
    Syntax, LoadConfigSyntaxTest,
    ::testing::Values(
        SyntaxCase{"MissingValue", "mode = \"user\"\nrelay_url =\n", " at line 2 column 12"},
        SyntaxCase{"DuplicateKey", "mode = \"user\"\nmode = \"donor\"\n", " at line 2 column 8"},
        SyntaxCase{"IntegerBeyondI64", "idle_timeout_seconds = 9223372036854775808",
                   " at line 1 column 43"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadConfigTest, ContentThatIsNotUtf8IsRefused) {
  // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows, so the text cannot be decoded.
  // The exact match also shows that this message carries no position.
  write_config("donor_model = \"caf\xe9\"\n");
  EXPECT_EQ(load_error(), "stream did not contain valid UTF-8");
}

TEST_F(LoadConfigTest, AFolderNamedLikeTheFileGivesTheOperatingSystemError) {
  // Something does exist at the path, so the load may not fall back to the defaults as it does for
  // a missing file.
  fs::create_directories(product_dir() / "config.toml");
  try {
    load_daemon_config();
    FAIL() << "load succeeded";
  } catch (const util::OsError& error) {
    EXPECT_STREQ(error.what(), "Is a directory (os error 21)");
  }
}

TEST_F(LoadConfigTest, ADanglingLinkCountsAsNoFile) {
  fs::create_directories(product_dir());
  // The link itself exists but its target does not. Opening follows the link, so the load finds
  // nothing to read.
  fs::create_symlink(home() / "nowhere.toml", product_dir() / "config.toml");
  EXPECT_EQ(load_daemon_config(), default_daemon_config());
}

}  // namespace
}  // namespace zembric::core
