#include "util/base64.hpp"

#include <gtest/gtest.h>

#include "util/case_name.hpp"
#include "util/error.hpp"

namespace zembric::util {
namespace {

struct Vector {
  std::string plain;
  std::string url;
  std::string standard;
  // Readable test names.
  friend void PrintTo(const Vector& c, std::ostream* os) { test::print_case_name(c.url, os); }
};

class Base64VectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(Base64VectorTest, EncodesAndDecodesBothForms) {
  const auto& v = GetParam();
  EXPECT_EQ(encode_base64url(v.plain), v.url);
  EXPECT_EQ(encode_base64(v.plain), v.standard);
  EXPECT_EQ(bytes_to_string(decode_base64url(v.url)), v.plain);
  EXPECT_EQ(bytes_to_string(decode_base64(v.standard)), v.plain);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4648AndAlphabet, Base64VectorTest,
    ::testing::Values(Vector{"", "", ""}, Vector{"f", "Zg", "Zg=="}, Vector{"fo", "Zm8", "Zm8="},
                      Vector{"foo", "Zm9v", "Zm9v"}, Vector{"foob", "Zm9vYg", "Zm9vYg=="},
                      Vector{"fooba", "Zm9vYmE", "Zm9vYmE="},
                      Vector{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                      // The two alphabets differ only in the last two characters.
                      Vector{"\xfb\xef\xbe", "----", "++++"},
                      Vector{"\xff\xff\xff", "____", "////"}, Vector{"\xfb\xff", "-_8", "+/8="},
                      Vector{std::string(1, '\0'), "AA", "AA=="}, Vector{"\x01", "AQ", "AQ=="},
                      // Long enough for the several-bytes-a-step path, with a tail.
                      Vector{"foobarfoobarfoob", "Zm9vYmFyZm9vYmFyZm9vYg",
                             "Zm9vYmFyZm9vYmFyZm9vYg=="},
                      Vector{"\xfb\xef\xbe\xff\xff\xff\xfb\xef\xbe\xff\xff\xff\xfb\xff",
                             "----____----____-_8", "++++////++++////+/8="}));

struct Refusal {
  std::string text;
  std::string message;
  // Readable test names.
  friend void PrintTo(const Refusal& c, std::ostream* os) { test::print_case_name(c.text, os); }
};

class Base64UrlRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(Base64UrlRefusalTest, RefusesNonCanonicalText) {
  try {
    decode_base64url(GetParam().text);
    FAIL() << "accepted " << GetParam().text;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64UrlRefusalTest,
    ::testing::Values(
        Refusal{"Zg==", "invalid base64url text: padding `=` at offset 2 is not allowed"},
        Refusal{"Zm9v=", "invalid base64url text: padding `=` at offset 4 is not allowed"},
        Refusal{"+/8",
                "invalid base64url text: character `+` at offset 0 is outside the URL-safe "
                "alphabet"},
        Refusal{"-/8",
                "invalid base64url text: character `/` at offset 1 is outside the URL-safe "
                "alphabet"},
        Refusal{"Zm 9v",
                "invalid base64url text: byte 0x20 at offset 2 is outside the URL-safe "
                "alphabet"},
        Refusal{"Zm9v\n",
                "invalid base64url text: byte 0x0a at offset 4 is outside the URL-safe "
                "alphabet"},
        Refusal{"Zm\xc3\xa9",
                "invalid base64url text: byte 0xc3 at offset 2 is outside the "
                "URL-safe alphabet"},
        Refusal{"Z", "invalid base64url text: impossible length 1"},
        Refusal{"Zm9vY", "invalid base64url text: impossible length 5"},
        // One byte in two characters leaves four unused bits, two bytes in
        // three characters leave two; both must be zero.
        Refusal{"AB", "invalid base64url text: last character `B` has non-zero unused bits"},
        Refusal{"Zh", "invalid base64url text: last character `h` has non-zero unused bits"},
        Refusal{"Zm9", "invalid base64url text: last character `9` has non-zero unused bits"}));

class Base64RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(Base64RefusalTest, RefusesNonCanonicalPaddedText) {
  try {
    decode_base64(GetParam().text);
    FAIL() << "accepted " << GetParam().text;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64RefusalTest,
    ::testing::Values(
        Refusal{"Zg", "invalid base64 text: length 2 is not a multiple of 4"},
        Refusal{"Zm9vYg", "invalid base64 text: length 6 is not a multiple of 4"},
        Refusal{"Zg=", "invalid base64 text: length 3 is not a multiple of 4"},
        Refusal{"Z===", "invalid base64 text: misplaced padding at offset 1"},
        Refusal{"====", "invalid base64 text: misplaced padding at offset 0"},
        Refusal{"Zg=A", "invalid base64 text: misplaced padding at offset 2"},
        Refusal{"-_8=",
                "invalid base64 text: character `-` at offset 0 is outside the base64 "
                "alphabet"},
        // MIME-style line breaks are not part of the text.
        Refusal{"Zm\r\nYg==",
                "invalid base64 text: byte 0x0d at offset 2 is outside the base64 "
                "alphabet"},
        Refusal{"Zh==", "invalid base64 text: last character `h` has non-zero unused bits"},
        Refusal{"Zm9=", "invalid base64 text: last character `9` has non-zero unused bits"}));

TEST(Base64Test, RoundTripsEveryLengthOfBinaryData) {
  Bytes bytes;
  for (int n = 0; n <= 70; ++n) {
    const std::string url = encode_base64url(bytes);
    const std::string standard = encode_base64(bytes);
    EXPECT_EQ(url.size(), (n * 4 + 2) / 3) << n;
    EXPECT_EQ(standard.size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(decode_base64url(url), bytes) << n;
    EXPECT_EQ(decode_base64(standard), bytes) << n;
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 255));
  }
}

TEST(Base64Test, KeyAndSignatureTextLengths) {
  EXPECT_EQ(encode_base64url(Bytes(32, 0xa5)).size(), 43u);
  EXPECT_EQ(encode_base64url(Bytes(64, 0x5a)).size(), 86u);
}

}  // namespace
}  // namespace zembric::util
