// Value checks on their own: the UUID text forms and UTF-8 edge cases that the
// command-line tables do not reach.

#include "daemon/cli_values.hpp"

#include <gtest/gtest.h>

namespace zembric::daemon::cli {
namespace {

TEST(CliUuidText, AcceptsTheFourFormsOnly) {
  const std::string canonical = "00112233-4455-6677-8899-aabbccddeeff";
  for (const char* good :
       {"00112233445566778899AABBCCDDEEFF", "00112233-4455-6677-8899-AaBbCcDdEeFf",
        "{00112233-4455-6677-8899-aabbccddeeff}",
        "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}) {
    EXPECT_EQ(canonical_uuid_text(good), canonical) << good;
  }
  for (const char* bad :
       {"", "00112233445566778899aabbccddeef",     // 31 digits
        "00112233445566778899aabbccddeeff0",       // 33 digits
        "{00112233-4455-6677-8899-aabbccddeeff",   // unclosed brace
        "(00112233-4455-6677-8899-aabbccddeeff)",  // wrong brackets
        "urn:uuid:00112233445566778899aabbccddeeff",
        "urn:uuid:{00112233-4455-6677-8899-aabbccddeeff}", "00112233-4455-6677-8899_aabbccddeeff",
        "0011223-34455-6677-8899-aabbccddeeff", " 00112233-4455-6677-8899-aabbccddeeff"}) {
    EXPECT_EQ(canonical_uuid_text(bad), std::nullopt) << bad;
  }
}

TEST(CliDecimal, LimitIsInclusive) {
  EXPECT_EQ(parse_decimal("4294967295", 4294967295u).value, 4294967295u);
  EXPECT_EQ(parse_decimal("4294967296", 4294967295u).error, kTooLarge);
  EXPECT_EQ(parse_decimal("18446744073709551615", UINT64_MAX).value, UINT64_MAX);
  // Checked left to right: the overflow comes before the bad digit.
  EXPECT_EQ(parse_decimal("99999999999999999999x", UINT64_MAX).error, kTooLarge);
  EXPECT_EQ(u8_problem("-99999999999999999999"), std::string(kTooSmall));
  EXPECT_EQ(u8_problem("0255"), std::nullopt);
  EXPECT_EQ(u8_problem("-"), std::string(kInvalidDigit));
}

}  // namespace
}  // namespace zembric::daemon::cli
