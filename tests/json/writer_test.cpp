/*
 * Checks the lowest layer of JSON output: escaped strings, doubles and free values, each appended
 * to or returned as text. Expected results are literal strings, except in the long-run test, which
 * takes nlohmann's output as its reference.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zembric::json {
namespace {

TEST(WriterTest, EscapesOnlyWhatJsonRequires) {
  std::string out;
  using namespace std::string_view_literals;
  append_string(out, "q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xc3\xa9"sv);
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xc3\xa9\"");
}

// Long plain runs are scanned a word at a time: each byte that needs an
// escape, at every offset of a run, beside fillers next to the escaped
// values (space, '!', '#', '[', ']', DEL, two-byte UTF-8), is escaped
// exactly as nlohmann writes it.
TEST(WriterTest, EscapesAtEveryOffsetOfLongRuns) {
  const std::vector<std::string> fillers = {" ", "!", "#", "[", "]", "a", "\x7f", "\xc3\xa9"};
  std::vector<std::string> specials = {"\"", "\\"};
  // The count-and-character form matters for c = 0, where a plain C string would be empty instead
  // of holding one NUL byte.
  for (int c = 0; c < 0x20; ++c) specials.emplace_back(1, static_cast<char>(c));
  for (const auto& filler : fillers) {
    for (const auto& special : specials) {
      // There are always 17 fillers around the special, so it takes offsets 0 to 17 among one-byte
      // fillers and passes every position in an eight-byte word at least twice. The two-byte
      // filler doubles those offsets.
      for (int before = 0; before < 18; ++before) {
        std::string text;
        for (int i = 0; i < before; ++i) text += filler;
        text += special;
        for (int i = 0; i < 17 - before; ++i) text += filler;
        std::string out;
        append_string(out, text);
        ASSERT_EQ(out, nlohmann::json(text).dump()) << "filler " << filler << " before " << before;
      }
    }
  }
}

struct DoubleCase {
  double value;
  const char* text;
};

class DoubleFormTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleFormTest, ShortestRoundTripForm) {
  std::string out;
  append_double(out, GetParam().value);
  EXPECT_EQ(out, GetParam().text);
  // NaN and infinity are written as null, which strtod cannot read back. For -0.0 only the text
  // comparison sees the sign, because -0.0 == 0.0 holds.
  if (std::string(GetParam().text) != "null") {
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), GetParam().value);
  }
}

// The values sit on both sides of the switches in notation: 1e15 is written out and 1e16 takes an
// exponent, 0.00001 is written out and 0.000001 does not stay so. Whole numbers keep a trailing
// .0. 9007199254740993 is 2^53 + 1, which no double holds, so it rounds to the even neighbour
// ending in 992.
INSTANTIATE_TEST_SUITE_P(
    Values, DoubleFormTest,
    ::testing::Values(DoubleCase{0.0, "0.0"}, DoubleCase{-0.0, "-0.0"}, DoubleCase{0.1, "0.1"},
                      DoubleCase{1.5, "1.5"}, DoubleCase{100.0, "100.0"},
                      DoubleCase{-2.25, "-2.25"}, DoubleCase{1e15, "1000000000000000.0"},
                      DoubleCase{9007199254740993e0, "9007199254740992.0"},
                      DoubleCase{1e16, "1e16"}, DoubleCase{1e17, "1e17"},
                      DoubleCase{1.5e20, "1.5e20"}, DoubleCase{0.0001, "0.0001"},
                      DoubleCase{0.00001, "0.00001"}, DoubleCase{0.000001, "1e-6"},
                      DoubleCase{1.25e-7, "1.25e-7"}, DoubleCase{123456.789, "123456.789"},
                      DoubleCase{5e-324, "5e-324"},
                      DoubleCase{1.7976931348623157e308, "1.7976931348623157e308"},
                      DoubleCase{std::numeric_limits<double>::quiet_NaN(), "null"},
                      DoubleCase{std::numeric_limits<double>::infinity(), "null"}));

TEST(WriterTest, FreeValueIsCanonical) {
  const auto value =
      nlohmann::json::parse(R"({"b":[1,-2,0.5,{}],"a":{"z":null,"y":true},"é":"x"})");
  // Object keys are sorted by their bytes at each depth, which puts é after the ASCII keys, while
  // array elements keep their order.
  EXPECT_EQ(to_text(value), R"({"a":{"y":true,"z":null},"b":[1,-2,0.5,{}],"é":"x"})");
}

TEST(WriterTest, IndentedLayout) {
  const auto value = nlohmann::json::parse(R"({"a":[],"b":{"c":[1,2]},"d":{}})");
  // Each level adds two spaces, and empty arrays and objects stay on one line.
  EXPECT_EQ(
      to_text(value, Style::indented),
      "{\n  \"a\": [],\n  \"b\": {\n    \"c\": [\n      1,\n      2\n    ]\n  },\n  \"d\": {}\n}");
}

}  // namespace
}  // namespace zembric::json
