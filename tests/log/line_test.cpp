/*
 * Checks the exact text of a log line: its timestamp, the order of its keys and the JSON kind of
 * each field value. Timestamps are tested alone through a table, then whole lines are compared
 * byte for byte and read back with a JSON parser. Endpoint is a local type with its own fmt
 * formatter, there to show that a field can hold a value that is neither text, number nor boolean.
 */
#include "log/line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace {
struct Endpoint {
  std::string host;
  int port;
};
}  // namespace

// Has to be visible before an Endpoint is first turned into a Field. Parsing of the format spec is
// inherited from the string formatter; the output is host and port joined by a colon.
template <>
struct fmt::formatter<Endpoint> : fmt::formatter<std::string_view> {
  auto format(const Endpoint& e, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}:{}", e.host, e.port);
  }
};

namespace zembric::log {
namespace {

using namespace std::chrono;

struct TimestampCase {
  sys_time<nanoseconds> when;
  const char* text;
};

void PrintTo(const TimestampCase& c, std::ostream* os) {
  *os << c.text;
}

class TimestampTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampTest, UtcWithSixFractionDigits) {
  // The table is in nanoseconds, and the explicit cast is needed wherever the system clock counts
  // in coarser steps.
  EXPECT_EQ(format_timestamp(time_point_cast<system_clock::duration>(GetParam().when)),
            GetParam().text);
}

constexpr sys_days kJan2 = sys_days{year{2025} / January / 2};

// The last row lies one microsecond before the epoch: the seconds must round down to 23:59:59 of
// the previous day, leaving a positive fraction of .999999. The leap-day row has a fraction of 7
// microseconds, which must be padded to .000007.
INSTANTIATE_TEST_SUITE_P(
    Times, TimestampTest,
    ::testing::Values(
        TimestampCase{sys_time<nanoseconds>{}, "1970-01-01T00:00:00.000000Z"},
        TimestampCase{kJan2 + hours{3} + minutes{4} + seconds{5} + microseconds{123456},
                      "2025-01-02T03:04:05.123456Z"},
        // Sub-microsecond parts are cut, never rounded up into the next second.
        TimestampCase{kJan2 + seconds{59} + nanoseconds{999'999'999},
                      "2025-01-02T00:00:59.999999Z"},
        TimestampCase{sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} +
                          microseconds{7},
                      "2024-02-29T23:59:59.000007Z"},
        TimestampCase{sys_time<nanoseconds>{} - microseconds{1}, "1969-12-31T23:59:59.999999Z"}));

TEST(LineTest, KeysAndFieldsInFixedOrderWithTheirJsonKinds) {
  const auto when = system_clock::time_point{kJan2 + hours{3} + microseconds{42}};
  const std::string url = "wss://relay.example/ws";
  // The integers sit at the ends of their 64-bit ranges, where a detour through double would
  // change the digits. "alpha" is placed last so that sorting by name would be noticed.
  const Field fields[] = {
      {"url", url},
      {"attempt", 3},
      {"bytes", std::numeric_limits<std::uint64_t>::max()},
      {"offset", std::numeric_limits<std::int64_t>::min()},
      {"debug", false},
      {"ratio", 0.1},
      {"whole", 100.0},
      {"peer", Endpoint{"localhost", 8080}},
      {"alpha", "first by name, but last here"},
  };
  const auto line =
      format_line(when, Level::warn, "zembric_daemon::relay", "line one\n\"quoted\"", fields);

  // The message comes first among the fields, the target follows them, and 100.0 keeps its decimal
  // point so that it stays a floating-point number for the reader.
  EXPECT_EQ(line, R"({"timestamp":"2025-01-02T03:00:00.000042Z","level":"WARN","fields":{)"
                  R"("message":"line one\n\"quoted\"","url":"wss://relay.example/ws","attempt":3,)"
                  R"("bytes":18446744073709551615,"offset":-9223372036854775808,"debug":false,)"
                  R"("ratio":0.1,"whole":100.0,"peer":"localhost:8080",)"
                  R"("alpha":"first by name, but last here"},"target":"zembric_daemon::relay"})"
                  "\n");

  // A JSON reader sees the same order and kinds.
  const auto parsed = nlohmann::ordered_json::parse(line);
  // ordered_json keeps keys as they appear in the text; the plain json type would sort them and
  // hide a wrong order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  std::vector<std::string> field_keys;
  for (const auto& [key, value] : parsed["fields"].items()) field_keys.push_back(key);
  EXPECT_EQ(field_keys, (std::vector<std::string>{"message", "url", "attempt", "bytes", "offset",
                                                  "debug", "ratio", "whole", "peer", "alpha"}));
  const auto& f = parsed["fields"];
  EXPECT_TRUE(f["attempt"].is_number_integer());
  EXPECT_TRUE(f["bytes"].is_number_unsigned());
  EXPECT_EQ(f["bytes"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(f["debug"].is_boolean());
  EXPECT_TRUE(f["ratio"].is_number_float());
  EXPECT_EQ(f["message"], "line one\n\"quoted\"");
}

TEST(LineTest, LevelNames) {
  const std::pair<Level, const char*> names[] = {{Level::trace, "TRACE"},
                                                 {Level::debug, "DEBUG"},
                                                 {Level::info, "INFO"},
                                                 {Level::warn, "WARN"},
                                                 {Level::error, "ERROR"}};
  for (const auto& [level, name] : names) {
    // An empty field list still produces a "fields" object, holding the message alone.
    const auto parsed = nlohmann::json::parse(format_line({}, level, "t", "m", {}));
    EXPECT_EQ(parsed["level"], name);
    EXPECT_EQ(parsed["fields"], (nlohmann::json{{"message", "m"}}));
  }
}

}  // namespace
}  // namespace zembric::log
