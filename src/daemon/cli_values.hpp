#pragma once
// Value checks of the command line: strict decimal integers with the usual
// integer-parse wording, UUID text forms, UTF-8 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zembric::daemon::cli {

inline constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kTooSmall = "number too small to fit in target type";

struct Decimal {
  std::uint64_t value = 0;
  std::string_view error;  // empty when the text is a decimal number up to the maximum
};

// Plain decimal digits only: no sign, no blanks, no radix prefix. Checked left
// to right, so "99999999999999999999x" is too large rather than invalid.
Decimal parse_decimal(std::string_view text, std::uint64_t max);

// Why the text is not an 8-bit unsigned value, or nothing. A negative number
// is a number out of range ("-1 is not in 0..=255"), not a bad digit.
std::optional<std::string> u8_problem(std::string_view text);

// The canonical text (lower-case, hyphenated 8-4-4-4-12) of a UUID given as
// 32 hexadecimal digits, hyphenated, hyphenated in braces, or hyphenated
// behind "urn:uuid:"; nothing for any other text.
// Stands in for the shared UUID type until it exists.
std::optional<std::string> canonical_uuid_text(std::string_view text);
}  // namespace zembric::daemon::cli
