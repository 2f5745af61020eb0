/*
 * Checks the TOML text that serialize_daemon_config_toml produces and the values it refuses to
 * write. Two records, the defaults and one with every field set, are compared with exact text,
 * loaded back through load_daemon_config, and read by Python's tomllib as a second opinion.
 * Integers beyond the signed 64-bit range and text that is not UTF-8 have to raise util::Error.
 * The last table covers donor_model_list, which chooses between the model list and the single
 * model of a record.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/daemon_config.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The highest value a u64 field can be written with, since the writer refuses anything above the
// signed 64-bit range. The constant is unsigned, so kI64Max + 1 is 9223372036854775808 and does
// not overflow.
constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Every field present, with texts that need escaping.
DaemonConfig full_record() {
  DaemonConfig c;
  c.mode = DaemonMode::helper_internal;
  c.relay_url = "https://relay.test";
  c.access_token = "tok\"en\\";
  c.max_concurrent_tasks = 255;
  c.quiet_hours_start = "22:00\tlocal\n";
  // 0x01, 0x1F and 0x7F have no short escape in the expected text, while the two multi-byte
  // characters need none at all. The space after \x7f matters: a hex escape takes in every hex
  // digit that follows, so the `e` of `end` would become part of it.
  c.quiet_hours_end = std::string("\x01\x1f\x7f end \xc3\xa9 \xf0\x9f\x98\x80");
  // Present but zero, which has to be written as 0 and not dropped like an absent cap.
  c.per_task_token_cap = 0;
  c.weekly_token_budget = kI64Max;
  // The empty entry and the comma inside an entry show whether list items stay separate.
  c.excluded_categories = {"gambling", "", "a,b"};
  c.donor_model = "";
  c.donor_models = {"claude-opus-4-1", "gemini-2.5-pro"};
  c.plan_type = "max";
  c.idle_timeout_seconds = 0;
  return c;
}

class WriteConfigTest : public test::TempHomeTest {
 protected:
  // Sends the record through the real file and the real loader. A mistake that writer and loader
  // share would cancel out here, which is why exact text is compared as well.
  DaemonConfig write_and_load(const DaemonConfig& config) {
    fs::create_directories(product_dir());
    test::write_file(product_dir() / "config.toml", serialize_daemon_config_toml(config));
    return load_daemon_config();
  }
};

// An optional field without a value gets no line, which leaves 7 of the 13 fields, while an empty
// list is still written as `[]`.
TEST_F(WriteConfigTest, DefaultRecordText) {
  EXPECT_EQ(serialize_daemon_config_toml(default_daemon_config()),
            "mode = \"user\"\n"
            "relay_url = \"https://api.zembric.example\"\n"
            "max_concurrent_tasks = 2\n"
            "excluded_categories = []\n"
            "donor_model = \"claude-sonnet-4-6\"\n"
            "donor_models = []\n"
            "idle_timeout_seconds = 30\n");
}

TEST_F(WriteConfigTest, FullRecordTextEscapesStrings) {
  EXPECT_EQ(serialize_daemon_config_toml(full_record()),
            "mode = \"helper-internal\"\n"
            "relay_url = \"https://relay.test\"\n"
            "access_token = \"tok\\\"en\\\\\"\n"
            "max_concurrent_tasks = 255\n"
            "quiet_hours_start = \"22:00\\tlocal\\n\"\n"
            "quiet_hours_end = \"\\u0001\\u001F\\u007F end \xc3\xa9 \xf0\x9f\x98\x80\"\n"
            "per_task_token_cap = 0\n"
            "weekly_token_budget = 9223372036854775807\n"
            "excluded_categories = [\"gambling\", \"\", \"a,b\"]\n"
            "donor_model = \"\"\n"
            "donor_models = [\"claude-opus-4-1\", \"gemini-2.5-pro\"]\n"
            "plan_type = \"max\"\n"
            "idle_timeout_seconds = 0\n");
}

TEST_F(WriteConfigTest, RecordsReadBackUnchanged) {
  EXPECT_EQ(write_and_load(default_daemon_config()), default_daemon_config());
  EXPECT_EQ(write_and_load(full_record()), full_record());
}

struct OutOfRangeCase {
  const char* name;
  std::function<void(DaemonConfig&)> change;
};
void PrintTo(const OutOfRangeCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteOutOfRangeTest : public ::testing::TestWithParam<OutOfRangeCase> {};

TEST_P(WriteOutOfRangeTest, FailsWithoutText) {
  DaemonConfig config = default_daemon_config();
  // Called without a check for null, so each row has to supply a function.
  GetParam().change(config);
  try {
    serialize_daemon_config_toml(config);
    FAIL() << "serialised";
  } catch (const util::Error& error) {
    EXPECT_STREQ(error.what(), "out-of-range value for u64 type");
  }
}

// The cap and the timeout are one above the limit; the weekly budget is the largest u64,
// 18446744073709551615.
INSTANTIATE_TEST_SUITE_P(
    U64, WriteOutOfRangeTest,
    ::testing::Values(
        OutOfRangeCase{"PerTaskCap", [](auto& c) { c.per_task_token_cap = kI64Max + 1; }},
        OutOfRangeCase{"WeeklyBudget", [](auto& c) { c.weekly_token_budget = ~std::uint64_t{0}; }},
        OutOfRangeCase{"IdleTimeout", [](auto& c) { c.idle_timeout_seconds = kI64Max + 1; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteConfigTextTest, TextThatIsNotUtf8IsNotWritten) {
  DaemonConfig config = default_daemon_config();
  // The broken text is the second entry, so the check has to reach beyond the first.
  config.excluded_categories = {"ok", "caf\xe9"};
  try {
    serialize_daemon_config_toml(config);
    FAIL() << "serialised";
  } catch (const util::Error& error) {
    EXPECT_STREQ(error.what(), "string value is not valid UTF-8");
  }
}

// An independent TOML reader (Python's tomllib) sees the same keys, in
// declaration order, with the same values.
struct PythonCase {
  const char* name;
  DaemonConfig config;
  // Pairs in an array, because a nlohmann::json object sorts its keys and would hide a change of
  // order.
  Json items;  // [[key, value], ...] in file order
};
void PrintTo(const PythonCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteConfigPythonTest : public WriteConfigTest,
                              public ::testing::WithParamInterface<PythonCase> {
 protected:
  static constexpr const char* kPython = "/usr/bin/python3";

  // The document as tomllib reads it, as JSON.
  Json read_with_python(const fs::path& file) {
    // The path is our own temporary folder: letters, digits, '/', '-' and '.'.
    const std::string command =
        std::string(kPython) +
        " -c 'import tomllib, sys, json; "
        "print(json.dumps(list(tomllib.load(open(sys.argv[1], \"rb\")).items())))' '" +
        file.string() + "' 2>&1";
    // popen runs the command through the shell. `2>&1` joins Python's error output to the same
    // pipe, so a traceback ends up in `output`.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // Closing waits for Python and returns its exit status, which is checked before parsing so
    // that a traceback is not taken for JSON.
    const int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("python failed: " + output);
    return Json::parse(output);
  }
};

TEST_P(WriteConfigPythonTest, TomllibReadsTheSameDocument) {
  if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
  fs::create_directories(product_dir());
  const auto file = product_dir() / "config.toml";
  test::write_file(file, serialize_daemon_config_toml(GetParam().config));
  EXPECT_EQ(read_with_python(file), GetParam().items);
}

// Json::array is spelled out because a braced list of pairs that each start with a string would
// otherwise become an object.
INSTANTIATE_TEST_SUITE_P(
    Records, WriteConfigPythonTest,
    ::testing::Values(PythonCase{"Default", default_daemon_config(),
                                 Json::array({{"mode", "user"},
                                              {"relay_url", "https://api.zembric.example"},
                                              {"max_concurrent_tasks", 2},
                                              {"excluded_categories", Json::array()},
                                              {"donor_model", "claude-sonnet-4-6"},
                                              {"donor_models", Json::array()},
                                              {"idle_timeout_seconds", 30}})},
                      PythonCase{
                          "Full", full_record(),
                          Json::array({{"mode", "helper-internal"},
                                       {"relay_url", "https://relay.test"},
                                       {"access_token", "tok\"en\\"},
                                       {"max_concurrent_tasks", 255},
                                       {"quiet_hours_start", "22:00\tlocal\n"},
                                       {"quiet_hours_end",
                                        std::string("\x01\x1f\x7f end \xc3\xa9 \xf0\x9f\x98\x80")},
                                       {"per_task_token_cap", 0},
                                       {"weekly_token_budget", kI64Max},
                                       {"excluded_categories", {"gambling", "", "a,b"}},
                                       {"donor_model", ""},
                                       {"donor_models", {"claude-opus-4-1", "gemini-2.5-pro"}},
                                       {"plan_type", "max"},
                                       {"idle_timeout_seconds", 0}})}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModelListCase {
  const char* name;
  std::vector<std::string> donor_models;
  std::string donor_model;
  std::vector<std::string> expected;
};
void PrintTo(const ModelListCase& c, std::ostream* os) {
  *os << c.name;
}

class DonorModelListTest : public ::testing::TestWithParam<ModelListCase> {};

TEST_P(DonorModelListTest, ListWinsElseTheSingleModel) {
  DaemonConfig config = default_daemon_config();
  config.donor_models = GetParam().donor_models;
  config.donor_model = GetParam().donor_model;
  EXPECT_EQ(donor_model_list(config), GetParam().expected);
}

// A list with entries is returned untouched, duplicates and empty texts included, and donor_model
// is ignored: b, "", b with the single model c gives b, "", b. Without a list the result holds
// exactly one entry, even when that entry is the empty text.
INSTANTIATE_TEST_SUITE_P(Models, DonorModelListTest,
                         ::testing::Values(ModelListCase{"ListGiven", {"a", "b"}, "c", {"a", "b"}},
                                           ModelListCase{
                                               "ListKeptAsIs", {"b", "", "b"}, "c", {"b", "", "b"}},
                                           ModelListCase{"SingleModel", {}, "c", {"c"}},
                                           ModelListCase{"EmptySingleModel", {}, "", {""}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembric::core
