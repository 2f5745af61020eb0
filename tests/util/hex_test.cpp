#include "util/hex.hpp"

#include <gtest/gtest.h>

#include "util/case_name.hpp"
#include "util/error.hpp"

namespace zembric::util {
namespace {

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  const Bytes bytes{0x00, 0x0f, 0xab, 0xff, 0x10};
  EXPECT_EQ(encode_hex(bytes), "000fabff10");
  EXPECT_EQ(decode_hex("000fabff10"), bytes);
  EXPECT_EQ(decode_hex("000FABff10"), bytes);
  EXPECT_EQ(encode_hex(std::string_view("hi")), "6869");
  EXPECT_EQ(decode_hex(""), Bytes{});
}

struct HexRefusal {
  std::string text;
  std::string message;
  // Readable test names.
  friend void PrintTo(const HexRefusal& c, std::ostream* os) { test::print_case_name(c.text, os); }
};

class HexRefusalTest : public ::testing::TestWithParam<HexRefusal> {};

TEST_P(HexRefusalTest, NamesWhatIsWrong) {
  try {
    decode_hex(GetParam().text);
    FAIL() << "accepted " << GetParam().text;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexRefusalTest,
    ::testing::Values(HexRefusal{"abc", "invalid hex text: odd length 3"},
                      HexRefusal{"0g", "invalid hex text: character `g` at offset 1"},
                      HexRefusal{"0x00", "invalid hex text: character `x` at offset 1"},
                      HexRefusal{"00 1", "invalid hex text: byte 0x20 at offset 2"},
                      HexRefusal{"-1", "invalid hex text: character `-` at offset 0"}));

}  // namespace
}  // namespace zembric::util
