/*
 * Checks parsing, printing, generation, ordering and hashing of Uuid values. Accepted spellings
 * must all reach the same bytes and print in one canonical form, while refused ones must give an
 * exact message. Name-based ids are compared with fixed results, and random ids by their fixed
 * bits and by being distinct. The parser also serves as a tool in the later tests, so a fault in
 * it can make those fail too.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "util/case_name.hpp"
#include "util/error.hpp"

namespace zembric::util {
namespace {

// The lower-case hyphenated form that to_string() must return for every spelling in the Forms
// list.
constexpr std::string_view kCanonical = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";

class UuidFormTest : public ::testing::TestWithParam<std::string> {};

TEST_P(UuidFormTest, ReadsEveryStandardFormAsTheSameValue) {
  const Uuid id = Uuid::parse(GetParam());
  EXPECT_EQ(id.to_string(), kCanonical);
  EXPECT_EQ(id.bytes()[0], 0xf8);  // text order: first byte is the first two digits
  EXPECT_EQ(id.bytes()[15], 0xf6);
}

// Hex digits and the urn:uuid: prefix are read without regard to case, and the 32-digit form may
// mix cases. Braces and the prefix are accepted around the hyphenated form.
INSTANTIATE_TEST_SUITE_P(Forms, UuidFormTest,
                         ::testing::Values("f81d4fae-7dec-11d0-a765-00a0c91e6bf6",
                                           "F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6",
                                           "f81d4fae7dec11d0a76500a0c91e6bf6",
                                           "F81D4FAE7dec11d0a76500a0c91e6BF6",
                                           "{f81d4fae-7dec-11d0-a765-00a0c91e6bf6}",
                                           "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6",
                                           "URN:UUID:F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6"));

struct UuidRefusal {
  std::string text;
  std::string detail;
  // Readable test names.
  friend void PrintTo(const UuidRefusal& c, std::ostream* os) { test::print_case_name(c.text, os); }
};

class UuidRefusalTest : public ::testing::TestWithParam<UuidRefusal> {};

TEST_P(UuidRefusalTest, SaysWhatIsWrong) {
  try {
    Uuid::parse(GetParam().text);
    FAIL() << "accepted " << GetParam().text;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "invalid UUID text `" + GetParam().text + "`: " + GetParam().detail);
  }
}

// Length is checked before characters, so a missing hyphen in a 36-character id shows as length
// 35. Offsets count from the start of the whole input: the fourth hyphen sits at 23 in the bare
// form but at 24 behind a brace. In the 32-digit form any hyphen is misplaced.
INSTANTIATE_TEST_SUITE_P(
    Cases, UuidRefusalTest,
    ::testing::Values(
        UuidRefusal{"", "invalid length 0, expected 32 or 36 characters"},
        UuidRefusal{"f81d4fae-7dec-11d0-a765-00a0c91e6bf",
                    "invalid length 35, expected 32 or 36 characters"},
        UuidRefusal{"f81d4fae-7dec-11d0-a765-00a0c91e6bf6a",
                    "invalid length 37, expected 32 or 36 characters"},
        UuidRefusal{"f81d4fae-7dec-11d0-a765-00a0c91e6bg6", "invalid character `g` at offset 34"},
        UuidRefusal{"f81d4fae+7dec-11d0-a765-00a0c91e6bf6", "expected `-` at offset 8"},
        UuidRefusal{"f81d4fae-7-ec-11d0-a765-00a0c91e6bf6", "misplaced `-` at offset 10"},
        UuidRefusal{"f81d4fae-7dec-11d0-a76500a0c91e6bf6",
                    "invalid length 35, expected 32 or 36 characters"},
        UuidRefusal{"f81d4fae-7dec11d0-a765-00a0-c91e6bf6", "expected `-` at offset 13"},
        UuidRefusal{"-f81d4fae7dec11d0a76500a0c91e6bf", "misplaced `-` at offset 0"},
        UuidRefusal{" f81d4fae-7dec-11d0-a765-00a0c91e6bf6",
                    "invalid length 37, expected 32 or 36 characters"},
        UuidRefusal{"{f81d4fae7dec11d0a76500a0c91e6bf6}",
                    "expected the 36-character hyphenated form inside braces"},
        UuidRefusal{"{f81d4fae-7dec-11d0-a765-00a0c91e6bf6",
                    "expected the 36-character hyphenated form inside braces"},
        UuidRefusal{"{f81d4fae-7dec-11d0-a765-00a0c91e6bf6)",
                    "expected the 36-character hyphenated form inside braces"},
        UuidRefusal{"{f81d4fae-7dec-11d0-a765_00a0c91e6bf6}", "expected `-` at offset 24"},
        UuidRefusal{"urn:uuid:f81d4fae7dec11d0a76500a0c91e6bf6",
                    "expected the 36-character hyphenated form after `urn:uuid:`"},
        UuidRefusal{"urn:uuid:{f81d4fae-7dec-11d0-a765-00a0c91e6bf6}",
                    "expected the 36-character hyphenated form after `urn:uuid:`"}));

TEST(UuidTest, QuotesHostileTextShortAndOnOneLine) {
  const std::string text = std::string(100, 'a') + "\n";
  try {
    Uuid::parse(text);
    FAIL();
  } catch (const Error& e) {
    const std::string message = e.what();
    // The wording around the quote takes 22 bytes before the detail, so quoting all 101 input
    // bytes would leave too little room. The refusal cases above still expect inputs of up to 47
    // characters to be quoted whole.
    EXPECT_LT(message.size(), 140u);
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

// Version 5 hashes the namespace and the name with SHA-1, so the same pair always gives the same
// id. An empty name is valid input.
TEST(UuidTest, V5MatchesKnownValues) {
  EXPECT_EQ(Uuid::v5(Uuid::namespace_dns(), "python.org").to_string(),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(Uuid::v5(Uuid::namespace_url(), "http://python.org/").to_string(),
            "4c565f0d-3f5a-5890-b41b-20cf47701c5e");
  EXPECT_EQ(Uuid::v5(Uuid::namespace_dns(), "").to_string(),
            "4ebd0208-8328-5d69-8c44-ec50939c0967");
  EXPECT_EQ(Uuid::namespace_x500().to_string(), "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UuidTest, V4HasVersionAndVariantBitsAndDiffers) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::v4();
    EXPECT_EQ(id.version(), 4);
    // The top two bits of byte 8 hold the variant and must be 10; the other six are random.
    EXPECT_EQ(id.bytes()[8] & 0xc0, 0x80);
    const std::string text = id.to_string();
    // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 is the version
    // digit.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), id);
    seen.insert(id);
  }
  // With 122 random bits per id, a repeat among 64 is practically impossible unless the generator
  // is broken.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, OrdersByBytesAndHashesAsKey) {
  // The larger byte of this id is the last one and that of the next id is the first, so the order
  // comes out right only if the first byte weighs most.
  const Uuid low = Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  const Uuid high = Uuid::parse("01000000-0000-0000-0000-000000000000");
  EXPECT_LT(low, high);
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_FALSE(low.is_nil());

  // The third entry is the value of high without hyphens, so the set must merge them, which needs
  // equality and hash to agree.
  std::unordered_set<Uuid> set{low, high, Uuid::parse("01000000000000000000000000000000")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(Uuid::parse("{01000000-0000-0000-0000-000000000000}")));
  // Ids that differ in one byte only should not collide.
  EXPECT_NE(std::hash<Uuid>{}(low),
            std::hash<Uuid>{}(Uuid::parse("00000000-0000-0000-0000-0000000000fe")));
}

}  // namespace
}  // namespace zembric::util
