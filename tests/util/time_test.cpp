/*
 * Checks the conversion between RFC 3339 text and Timestamp, a 64-bit count of nanoseconds from
 * the Unix epoch, in both directions. Expected instants are built from calendar fields by utc(),
 * so the parser is not measured against its own output. One table holds texts that must parse,
 * another holds texts that must be refused with an exact message, and a third holds instants with
 * their written forms. The tables feed parameterized tests, and the plain tests at the end cover
 * digit counts, the offset spelling and the current clock.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include "util/case_name.hpp"
#include "util/error.hpp"

namespace zembric::util {
namespace {

using namespace std::chrono;

// Adds the time fields as plain durations to midnight UTC of the given day, without range checks,
// so an hour of 24 would carry into the next day instead of failing. The day must lie well inside
// 1677 to 2262, or the 64-bit nanosecond sum overflows.
Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return Timestamp(sys_days(year{y} / month{mo} / day{d})) + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{ns};
}

struct ParseCase {
  std::string text;
  // The instant after the offset is applied, so it may fall on another date than the text shows.
  Timestamp expected;
  // Readable test names.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { test::print_case_name(c.text, os); }
};

class ParseRfc3339Test : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRfc3339Test, ReadsAsUtc) {
  // Comparing as text makes a mismatch readable as two dates. The comparison of instants below is
  // still needed, since this one would miss a difference that the formatter dropped.
  EXPECT_EQ(format_rfc3339(parse_rfc3339(GetParam().text)), format_rfc3339(GetParam().expected));
  EXPECT_EQ(parse_rfc3339(GetParam().text), GetParam().expected);
}

// The offset is subtracted to reach UTC: 14:00 at +02:00 is 12:00, and 23:30 on 28 February 2024
// at -05:45 is 29:15, which carries to 05:15 on the leap day. The same step comes before the leap
// second check, so 15:59:60.5 at -08:00 counts as 23:59:60.5 UTC and becomes half a second past
// midnight.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRfc3339Test,
    ::testing::Values(
        ParseCase{"2025-01-02T03:04:05Z", utc(2025, 1, 2, 3, 4, 5)},
        ParseCase{"2025-01-02t03:04:05z", utc(2025, 1, 2, 3, 4, 5)},
        ParseCase{"2025-01-02 03:04:05Z", utc(2025, 1, 2, 3, 4, 5)},
        ParseCase{"2025-06-01T14:00:00+02:00", utc(2025, 6, 1, 12, 0, 0)},
        ParseCase{"2025-06-01T12:00:00+00:00", utc(2025, 6, 1, 12, 0, 0)},
        ParseCase{"2025-06-01T12:00:00-00:00", utc(2025, 6, 1, 12, 0, 0)},
        ParseCase{"2025-01-01T00:10:00-00:30", utc(2025, 1, 1, 0, 40, 0)},
        // An offset can move the instant into another day, month and year.
        ParseCase{"2025-01-01T01:00:00+02:00", utc(2024, 12, 31, 23, 0, 0)},
        ParseCase{"2024-02-28T23:30:00-05:45", utc(2024, 2, 29, 5, 15, 0)},
        ParseCase{"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12, 0, 0)},
        ParseCase{"2000-02-29T12:00:00Z", utc(2000, 2, 29, 12, 0, 0)},
        ParseCase{"2025-03-01T00:00:00.5Z", utc(2025, 3, 1, 0, 0, 0, 500'000'000)},
        ParseCase{"2025-03-01T00:00:00.000001Z", utc(2025, 3, 1, 0, 0, 0, 1'000)},
        ParseCase{"2025-03-01T00:00:00.123456789Z", utc(2025, 3, 1, 0, 0, 0, 123'456'789)},
        // Digits past the ninth are ignored, not rounded.
        ParseCase{"2025-03-01T00:00:00.1234567899999Z", utc(2025, 3, 1, 0, 0, 0, 123'456'789)},
        ParseCase{"2025-03-01T02:00:00.25+02:00", utc(2025, 3, 1, 0, 0, 0, 250'000'000)},
        ParseCase{"1969-12-31T23:59:59.999999999Z", Timestamp(nanoseconds(-1))},
        // Leap seconds: only at 23:59:60 UTC, read as the start of the next second.
        ParseCase{"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0)},
        ParseCase{"2016-12-31T15:59:60.5-08:00", utc(2017, 1, 1, 0, 0, 0, 500'000'000)},
        // The extremes that 64-bit nanoseconds hold.
        ParseCase{"2262-04-11T23:47:16.854775807Z", Timestamp::max()},
        ParseCase{"1677-09-21T00:12:43.145224192Z", Timestamp::min()}));

struct TimeRefusal {
  std::string text;
  // The part of the message after the quoted input; the test adds the common prefix itself.
  std::string detail;
  // Readable test names.
  friend void PrintTo(const TimeRefusal& c, std::ostream* os) { test::print_case_name(c.text, os); }
};

class ParseRfc3339RefusalTest : public ::testing::TestWithParam<TimeRefusal> {};

TEST_P(ParseRfc3339RefusalTest, SaysWhatIsWrong) {
  // FAIL records the failure and returns from the test body, so an accepted text does not reach
  // the catch block. An exception of a type other than Error is not caught here and is reported by
  // GoogleTest as a failure.
  try {
    parse_rfc3339(GetParam().text);
    FAIL() << "accepted " << GetParam().text;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "invalid RFC 3339 timestamp `" + GetParam().text + "`: " + GetParam().detail);
  }
}

// Each text pins which complaint is reported. Second 61 is out of range anywhere, while second 60
// passes that check and is then judged in UTC: 23:59:60 at +01:00 is 22:59:60 UTC and is refused.
// The year 2100 has no leap day because it divides by 100 but not by 400. The first two range
// cases lie one nanosecond beyond Timestamp::max() and Timestamp::min().
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRfc3339RefusalTest,
    ::testing::Values(
        TimeRefusal{"", "expected 4 digits of the year"},
        TimeRefusal{"2025-06-01", "expected `T` between date and time"},
        TimeRefusal{"2025-06-01T12:00:00", "missing UTC offset"},
        TimeRefusal{"2025-06-01T12:00:00Zjunk", "trailing characters"},
        TimeRefusal{"2025-06-01T12:00:00+02:00 ", "trailing characters"},
        TimeRefusal{"2025-06-01T12:00Z", "expected `:` after the minute"},
        TimeRefusal{"2025-06-01T12:00:00.Z", "expected digits after the decimal point"},
        TimeRefusal{"2025-06-01T12:00:00,5Z", "expected `Z` or a numeric offset"},
        TimeRefusal{"2025-06-01T12:00:00+0200", "expected `:` in the offset"},
        TimeRefusal{"2025-06-01T12:00:00+2:00", "expected 2 digits of the offset hour"},
        TimeRefusal{"2025-06-01T12:00:00+24:00", "offset out of range"},
        TimeRefusal{"2025-06-01T12:00:00+01:60", "offset out of range"},
        TimeRefusal{"2025-06-01T12:00:00 UTC", "expected `Z` or a numeric offset"},
        TimeRefusal{"25-06-01T12:00:00Z", "expected 4 digits of the year"},
        TimeRefusal{"+2025-06-01T12:00:00Z", "expected 4 digits of the year"},
        TimeRefusal{"2025-6-01T12:00:00Z", "expected 2 digits of the month"},
        TimeRefusal{"2025-06-01X12:00:00Z", "expected `T` between date and time"},
        TimeRefusal{"2025-13-01T00:00:00Z", "month out of range"},
        TimeRefusal{"2025-00-01T00:00:00Z", "month out of range"},
        TimeRefusal{"2025-01-00T00:00:00Z", "day out of range for the month"},
        TimeRefusal{"2025-02-30T00:00:00Z", "day out of range for the month"},
        TimeRefusal{"2023-02-29T00:00:00Z", "day out of range for the month"},
        TimeRefusal{"2100-02-29T00:00:00Z", "day out of range for the month"},
        TimeRefusal{"2025-04-31T00:00:00Z", "day out of range for the month"},
        TimeRefusal{"2025-01-01T24:00:00Z", "hour out of range"},
        TimeRefusal{"2025-01-01T23:60:00Z", "minute out of range"},
        TimeRefusal{"2025-01-01T23:59:61Z", "second out of range"},
        TimeRefusal{"2025-01-01T12:30:60Z", "second 60 is only valid at 23:59:60 UTC"},
        TimeRefusal{"2016-12-31T23:59:60+01:00", "second 60 is only valid at 23:59:60 UTC"},
        TimeRefusal{"2262-04-11T23:47:16.854775808Z",
                    "outside the supported range 1677-09-21 to 2262-04-11"},
        TimeRefusal{"1677-09-21T00:12:43.145224191Z",
                    "outside the supported range 1677-09-21 to 2262-04-11"},
        TimeRefusal{"9999-12-31T23:59:59Z", "outside the supported range 1677-09-21 to 2262-04-11"},
        TimeRefusal{"0000-01-01T00:00:00Z",
                    "outside the supported range 1677-09-21 to 2262-04-11"}));

struct FormatCase {
  Timestamp ts;
  // Fraction digits come in groups of three, none when the fraction is zero: half a second is
  // .500, one microsecond is .000001, and 345'678'900 ns needs all nine digits.
  std::string shortest;
  // The same instant with six fraction digits, which may lose up to 999 ns.
  std::string micros;
  // Readable test names.
  friend void PrintTo(const FormatCase& c, std::ostream* os) {
    test::print_case_name(c.shortest, os);
  }
};

class FormatRfc3339Test : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatRfc3339Test, WritesUtcWithTheFewestExactDigits) {
  EXPECT_EQ(format_rfc3339(GetParam().ts), GetParam().shortest);
  EXPECT_EQ(format_rfc3339_fixed(GetParam().ts, 6), GetParam().micros);
  // The shortest form must lose nothing, so it reads back to the same instant. The six-digit form
  // has no such check because it drops nanoseconds.
  EXPECT_EQ(parse_rfc3339(GetParam().shortest), GetParam().ts);
}

// Instants before 1970 are negative counts and must be split by rounding down to the earlier
// second. For -1'000'000 ns that gives 23:59:59 plus 999 ms, where rounding toward zero would give
// second 0 and a negative fraction.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatRfc3339Test,
    ::testing::Values(FormatCase{utc(2025, 1, 2, 3, 4, 5), "2025-01-02T03:04:05Z",
                                 "2025-01-02T03:04:05.000000Z"},
                      FormatCase{utc(2025, 1, 2, 3, 4, 5, 500'000'000), "2025-01-02T03:04:05.500Z",
                                 "2025-01-02T03:04:05.500000Z"},
                      FormatCase{utc(2025, 1, 2, 3, 4, 5, 120'000'000), "2025-01-02T03:04:05.120Z",
                                 "2025-01-02T03:04:05.120000Z"},
                      FormatCase{utc(2025, 1, 2, 3, 4, 5, 1'000), "2025-01-02T03:04:05.000001Z",
                                 "2025-01-02T03:04:05.000001Z"},
                      FormatCase{utc(2025, 1, 2, 3, 4, 5, 1), "2025-01-02T03:04:05.000000001Z",
                                 "2025-01-02T03:04:05.000000Z"},
                      // The fixed form cuts, it never rounds up into the next microsecond.
                      FormatCase{utc(2025, 1, 2, 3, 4, 5, 123'456'789),
                                 "2025-01-02T03:04:05.123456789Z", "2025-01-02T03:04:05.123456Z"},
                      FormatCase{utc(2025, 5, 1, 9, 30, 12, 345'678'900),
                                 "2025-05-01T09:30:12.345678900Z", "2025-05-01T09:30:12.345678Z"},
                      FormatCase{utc(1999, 12, 31, 23, 59, 59, 999'999'999),
                                 "1999-12-31T23:59:59.999999999Z", "1999-12-31T23:59:59.999999Z"},
                      FormatCase{Timestamp(nanoseconds(-1'000'000)), "1969-12-31T23:59:59.999Z",
                                 "1969-12-31T23:59:59.999000Z"},
                      FormatCase{Timestamp::min(), "1677-09-21T00:12:43.145224192Z",
                                 "1677-09-21T00:12:43.145224Z"},
                      FormatCase{Timestamp::max(), "2262-04-11T23:47:16.854775807Z",
                                 "2262-04-11T23:47:16.854775Z"}));

// Shares its name with the parameterized suite, but that one is registered under the Cases/
// prefix, so the two stay apart and this test has no parameter.
TEST(FormatRfc3339Test, FixedDigitsAndOffsetSpelling) {
  const Timestamp ts = utc(2025, 6, 1, 12, 0, 0, 987'654'321);
  EXPECT_EQ(format_rfc3339_seconds(ts), "2025-06-01T12:00:00Z");
  EXPECT_EQ(format_rfc3339_fixed(ts, 3), "2025-06-01T12:00:00.987Z");
  EXPECT_EQ(format_rfc3339_fixed(ts, 9), "2025-06-01T12:00:00.987654321Z");
  // A request for more than nine digits is capped at nine, not padded with zeros.
  EXPECT_EQ(format_rfc3339_fixed(ts, 12), "2025-06-01T12:00:00.987654321Z");
  EXPECT_EQ(format_rfc3339(utc(2025, 6, 1, 12, 0, 0), UtcSuffix::plus_zero),
            "2025-06-01T12:00:00+00:00");
  // Taking off 321 ns leaves 987'654'000 ns, so six digits are enough.
  EXPECT_EQ(format_rfc3339(ts - nanoseconds(321), UtcSuffix::plus_zero),
            "2025-06-01T12:00:00.987654+00:00");
}

TEST(NowUtcTest, RoundTripsThroughText) {
  const Timestamp now = now_utc();
  // A coarse lower bound that assumes the machine's clock is set; it catches a wrong epoch or
  // unit.
  EXPECT_GT(now, utc(2024, 1, 1, 0, 0, 0));
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now)), now);
}

}  // namespace
}  // namespace zembric::util
