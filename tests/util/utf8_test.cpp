/*
 * Checks the UTF-8 helpers: validation, lossy decoding, trimming, cutting at character boundaries,
 * counting and decoding code points, ASCII case folding and message excerpts. Most tests loop over
 * a local table of inputs and expected results, and a scoped trace names the failing row.
 * Malformed input appears throughout, because the helpers have to give a defined result for any
 * bytes. Decoding judges whole sequences, while the boundary and counting helpers look at single
 * bytes, so the two groups treat invalid text differently.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "util/case_name.hpp"
#include "util/text_excerpt.hpp"

namespace zembric::util {
namespace {

// A macro and not a constant, because adjacent string literals join at compile time: R R is two
// replacement characters and "x" R "y" is one string. It is undefined after the table so that the
// short name does not leak into later code.
#define R "\xEF\xBF\xBD"  // U+FFFD

struct Utf8Case {
  // Built from a literal, a string ends at the first NUL, so the case with an embedded NUL passes
  // its length of 3.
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

// One U+FFFD stands for each maximal subpart, the longest prefix that could still begin a valid
// sequence. After E0 the second byte must be at least A0, so E0 80 AF splits into three parts,
// while the truncated E2 82 is one. The last case splits as 61, F1 80 80, E1 80, C2, 62, 80, 63,
// 80, BF, 64. The literal before "A" is split because A is a hex digit and would otherwise extend
// the \x82 escape.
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
    // Blank means that trimming leaves nothing, so empty text is blank too.
    EXPECT_EQ(is_blank(text), trimmed.empty());
  }
}

// "\xC3\xA9" is é, "\xE2\x82\xAC" is €, "\xF0\x9F\x98\x80" is 😀.

TEST(CharBoundaryTest, ReadsLeadAndContinuationBytes) {
  // The length is read from the lead byte alone and says nothing about validity: FF gives 4
  // although no sequence starts with it, and a continuation byte gives 1, so a scan can always
  // move on.
  const std::tuple<char, bool, std::size_t> cases[] = {
      {'a', false, 1},    {'\x7F', false, 1}, {'\x80', true, 1},  {'\xBF', true, 1},
      {'\xC3', false, 2}, {'\xDF', false, 2}, {'\xE2', false, 3}, {'\xEF', false, 3},
      {'\xF0', false, 4}, {'\xFF', false, 4},
  };
  for (const auto& [byte, continues, length] : cases) {
    // The cast through unsigned char shows C3 as 195; where char is signed, a direct cast would
    // print a negative number.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(byte)));
    EXPECT_EQ(is_continuation_byte(byte), continues);
    EXPECT_EQ(sequence_length_from_lead(byte), length);
  }
}

TEST(CharBoundaryTest, NextBoundarySkipsContinuationBytes) {
  // Columns are text, start position and expected boundary. A position already on a boundary stays
  // put, and one past the end comes back as the size. In "aéb", position 2 holds the continuation
  // byte A9, so the answer is 3.
  const std::tuple<std::string, std::size_t, std::size_t> cases[] = {
      {"", 0, 0},
      {"", 1, 0},
      {"ab", 1, 1},
      {"a\xC3\xA9"
       "b",
       2, 3},
      {"a\xC3\xA9"
       "b",
       1, 1},
      {"\xF0\x9F\x98\x80", 1, 4},
      {"\x80\x80x", 0, 2},  // stray continuation bytes are skipped too
      {"a\xC3\xA9", 2, 3},  // no boundary after: the end
      {"ab", 5, 2},
  };
  for (const auto& [text, at, boundary] : cases) {
    SCOPED_TRACE(::testing::Message() << text << " from " << at);
    EXPECT_EQ(next_char_boundary(text, at), boundary);
  }
}

TEST(CharBoundaryTest, CutsBackToTheStartOfACharacter) {
  // The cut steps back while the byte at the limit is a continuation byte. Two euro signs cut at 5
  // land on the last byte of the second, so the cut falls back to 3 and keeps one sign. A limit at
  // or past the end returns the whole text.
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"", 0, ""},
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"ab\xC3\xA9", 3, "ab"},
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80x", 3, ""},
      {"\x80\x80\x80", 2, ""},  // nothing but continuation bytes
      {"a\x80", 1, ""},         // a stray continuation byte belongs to the character before
  };
  for (const auto& [text, max_bytes, prefix] : cases) {
    SCOPED_TRACE(::testing::Message() << text << " at " << max_bytes);
    EXPECT_EQ(cut_at_char_boundary(text, max_bytes), prefix);
  }
}

TEST(CodePointTest, CountsTheBytesThatStartACharacter) {
  // Every byte that is not a continuation byte counts, valid or not, which is why FF FE gives 2.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},         {"abc", 3}, {"\xC3\xA9t\xC3\xA9", 3}, {"\xE2\x82\xAC\xF0\x9F\x98\x80", 2},
      {"\x80\xBF", 0},  // continuation bytes alone start nothing
      {"\xFF\xFE", 2},
  };
  for (const auto& [text, count] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(count_code_points(text), count);
  }
}

TEST(CodePointTest, FirstCodePointsKeepsWholeCharacters) {
  // The prefix ends just before the start byte that would exceed the count, so trailing
  // continuation bytes stay with their character. A count above the number of characters keeps
  // everything.
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"\xC3\xA9t\xC3\xA9", 1, "\xC3\xA9"},
      {"\xC3\xA9t\xC3\xA9", 3, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80\xE2\x82\xAC!", 2, "\xF0\x9F\x98\x80\xE2\x82\xAC"},
      {"\x80"
       "a",
       1,
       "\x80"
       "a"},  // a leading stray continuation byte counts for none
  };
  for (const auto& [text, count, prefix] : cases) {
    SCOPED_TRACE(::testing::Message() << text << " keeping " << count);
    EXPECT_EQ(first_code_points(text, count), prefix);
  }
}

TEST(CodePointTest, DecodesTheCharacterAtAPosition) {
  // The last column is the number of bytes consumed, which a caller can add to the position to
  // reach the next character. For invalid input it covers one maximal subpart: 2 for E2 82 before
  // x, but 1 for C0 AF, since C0 cannot begin a sequence.
  const std::tuple<std::string, std::size_t, char32_t, std::size_t> cases[] = {
      {"a", 0, U'a', 1},
      {"x\xC3\xA9", 1, U'\u00E9', 2},
      {"\xE2\x82\xAC", 0, U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", 0, U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", 0, U'\U0010FFFF', 4},
      // Invalid bytes: U+FFFD over each maximal subpart.
      {"\xFF", 0, U'\uFFFD', 1},
      {"\xE2\x82x", 0, U'\uFFFD', 2},
      {"\xC0\xAF", 0, U'\uFFFD', 1},
      {"\xED\xA0\x80", 0, U'\uFFFD', 1},
  };
  for (const auto& [text, at, value, length] : cases) {
    SCOPED_TRACE(::testing::Message() << text << " at " << at);
    const auto point = code_point_at(text, at);
    EXPECT_EQ(point.value, value);
    EXPECT_EQ(point.length, length);
  }
}

TEST(AsciiTextTest, TrimsOnlyTheGivenAsciiCharacters) {
  // Trimming compares single bytes with the given set, so U+0085 stays here although
  // trim_white_space removes it. With a set that lacks \v and \f, those two stay as well.
  const std::tuple<std::string, std::string_view, std::string> cases[] = {
      {"", kAsciiWhiteSpace, ""},
      {" \t\n\v\f\r", kAsciiWhiteSpace, ""},
      {" \t x y \r\n", kAsciiWhiteSpace, "x y"},
      {"\vx\f", kAsciiWhiteSpace, "x"},
      {"\u00A0x\u3000", kAsciiWhiteSpace, "\u00A0x\u3000"},  // Unicode spaces stay
      {"\xC2\x85x", kAsciiWhiteSpace, "\xC2\x85x"},
      {"\vx\f", " \t\r\n", "\vx\f"},
      {" \tx\r\n", " \t\r\n", "x"},
  };
  for (const auto& [text, characters, trimmed] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(trim_ascii(text, characters), trimmed);
  }
}

TEST(AsciiTextTest, ComparesWithoutRegardToAsciiCase) {
  EXPECT_EQ(ascii_lower("HeLLo-World_09 \xC3\x89\xC3\xA9"), "hello-world_09 \xC3\x89\xC3\xA9");
  // The prefix test is one-sided: "info" starts with "inf", but not the other way round. The
  // brackets differ by 0x20, just as A and a do, so folding by that bit without checking for a
  // letter would wrongly match them.
  const std::tuple<std::string, std::string, bool, bool> cases[] = {
      // text, other, equal, text starts with other
      {"", "", true, true},
      {"INFO", "info", true, true},
      {"Info", "INFO", true, true},
      {"info", "inf", false, true},
      {"inf", "info", false, false},
      {"HTTPS://host", "https://", false, true},
      {"http://host", "https://", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // É and é: only A-Z fold
      {"[", "{", false, false},                // 0x5B and 0x7B are no letters
  };
  for (const auto& [text, other, equal, starts] : cases) {
    SCOPED_TRACE(::testing::Message() << text << " / " << other);
    EXPECT_EQ(equals_ignoring_ascii_case(text, other), equal);
    EXPECT_EQ(starts_with_ignoring_ascii_case(text, other), starts);
  }
}

TEST(TextExcerptTest, KeepsMessagesShortValidAndOnOneLine) {
  EXPECT_EQ(text_excerpt("short"), "short");
  EXPECT_EQ(text_excerpt("a\nb\tc\x01"), "a\\nb\\tc\\x01");
  EXPECT_EQ(text_excerpt("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  // The limit counts bytes of the text, and the ellipsis comes on top of it.
  EXPECT_EQ(text_excerpt(std::string(100, 'x'), 10), std::string(10, 'x') + "…");
  // Never cuts inside a character.
  EXPECT_EQ(text_excerpt("ab\xC3\xA9", 3), "ab…");
  // Text that exactly fits the limit gets no ellipsis.
  EXPECT_EQ(text_excerpt("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

}  // namespace
}  // namespace zembric::util
