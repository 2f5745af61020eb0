#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include "util/case_name.hpp"
#include "util/text_excerpt.hpp"

namespace zembric::util {
namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;
  // Readable test names.
  friend void PrintTo(const Utf8Case& c, std::ostream* os) { test::print_case_name(c.bytes, os); }
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ChecksAndReplacesMaximalSubparts) {
  EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid);
  EXPECT_EQ(decode_utf8_lossy(GetParam().bytes), GetParam().lossy);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Test,
    ::testing::Values(
        Utf8Case{"", true, ""}, Utf8Case{"plain ascii", true, "plain ascii"},
        Utf8Case{std::string("a\0b", 3), true, std::string("a\0b", 3)},
        Utf8Case{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        Utf8Case{"\xC2\x80\xDF\xBF", true, "\xC2\x80\xDF\xBF"},  // U+0080, U+07FF
        Utf8Case{"\xED\x9F\xBF\xEE\x80\x80", true,
                 "\xED\x9F\xBF\xEE\x80\x80"},  // U+D7FF, U+E000: around the surrogates
        Utf8Case{"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        // Overlong forms.
        Utf8Case{"\xC0\xAF", false, R R}, Utf8Case{"\xC1\xBF", false, R R},
        Utf8Case{"\xE0\x80\xAF", false, R R R}, Utf8Case{"\xF0\x8F\xBF\xBF", false, R R R R},
        // Surrogates and code points past U+10FFFF.
        Utf8Case{"\xED\xA0\x80", false, R R R}, Utf8Case{"\xED\xBF\xBF", false, R R R},
        Utf8Case{"\xF4\x90\x80\x80", false, R R R R}, Utf8Case{"\xF5\x80\x80\x80", false, R R R R},
        Utf8Case{"\xFF", false, R},
        // A truncated sequence is one subpart, wherever it stops.
        Utf8Case{"\xE2\x82", false, R},
        Utf8Case{"\xE2\x82"
                 "A",
                 false, R "A"},
        Utf8Case{"\xF0\x9F\x98", false, R},
        Utf8Case{"x\xF0\x9F\x98"
                 "y",
                 false, "x" R "y"},
        Utf8Case{"\xC3", false, R}, Utf8Case{"\x80", false, R}, Utf8Case{"\x80\xBF", false, R R},
        // The example of the Unicode Standard, section 3.9.
        Utf8Case{"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
                 "a" R R R "b" R "c" R R "d"}));

#undef R

TEST(TrimWhiteSpaceTest, TrimsUnicodeWhiteSpaceAndLeavesInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\u00A0x\u00A0", "x"},  // no-break space
      {"\u3000x\u3000", "x"},  // ideographic space
      {"\u0085x\u0085", "x"},  // next line
      {"\u1680\u2000\u200A\u2028\u2029\u202F\u205Fx", "x"},
      {"\u2000\u3000\u00A0 ", ""},
      {"\u3000\u00A0/a b\u2003", "/a b"},
      {" \t/src \n", "/src"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space has no White_Space
      {"\u180Ex", "\u180Ex"},              // nor has the Mongolian vowel separator
      {"\u00E9 \u00E9", "\u00E9 \u00E9"},
      // Invalid bytes are not white space and stop the trim.
      {"\xFF \xFF", "\xFF \xFF"},
      {" \xFF ", "\xFF"},
      {"\xC2 ", "\xC2"},           // a truncated sequence before a blank
      {"x\xA0", "x\xA0"},          // U+00A0's second byte alone
      {"x\xC2\x85", "x"},          // U+0085 as UTF-8
      {"\x85x", "\x85x"},          // its second byte alone
      {"\xE3\x80x", "\xE3\x80x"},  // U+3000 cut short
      {"x\x80\xE3\x80\x80", "x\x80"},
  };
  for (const auto& [text, trimmed] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(trim_white_space(text), trimmed);
    EXPECT_EQ(is_blank(text), trimmed.empty());
  }
}

TEST(TextExcerptTest, KeepsMessagesShortValidAndOnOneLine) {
  EXPECT_EQ(text_excerpt("short"), "short");
  EXPECT_EQ(text_excerpt("a\nb\tc\x01"), "a\\nb\\tc\\x01");
  EXPECT_EQ(text_excerpt("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(text_excerpt(std::string(100, 'x'), 10), std::string(10, 'x') + "…");
  // Never cuts inside a character.
  EXPECT_EQ(text_excerpt("ab\xC3\xA9", 3), "ab…");
  EXPECT_EQ(text_excerpt("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

}  // namespace
}  // namespace zembric::util
