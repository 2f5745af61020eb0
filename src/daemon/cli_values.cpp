/*
 * Checks the text of command-line values and reports a problem as a returned message or an empty
 * result, not as an exception. u8_problem() builds on parse_decimal(), and canonical_uuid_text()
 * turns the parser's util::Error into an empty optional.
 */
#include "daemon/cli_values.hpp"

#include <limits>

#include "util/error.hpp"
#include "util/uuid.hpp"

namespace zembric::daemon::cli {

Decimal parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return {0, kEmptyInteger};
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {0, kInvalidDigit};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot overflow: with max 255, "256" stops at 25 >
    // (255 - 6) / 10 = 24. `max` must be at least 9, or the subtraction could wrap.
    if (value > (max - digit) / 10) return {0, kTooLarge};
    value = value * 10 + digit;
  }
  return {value, {}};
}

std::optional<std::string> u8_problem(std::string_view text) {
  constexpr std::string_view range = " is not in 0..=255";
  if (text.starts_with('-')) {
    const auto magnitude = text.substr(1);
    if (magnitude.empty()) return std::string(kInvalidDigit);
    // Read as a signed 64-bit number so that any negative value is reported
    // as out of range; "-0" is refused too, since the value is unsigned.
    const auto parsed =
        parse_decimal(magnitude, std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1);
    if (parsed.error == kTooLarge) return std::string(kTooSmall);
    if (!parsed.error.empty()) return std::string(parsed.error);
    if (parsed.value == 0) return std::string(kInvalidDigit);
    return "-" + std::to_string(parsed.value) + std::string(range);
  }
  // Parsed against the signed 64-bit maximum, not 255, so that "256" is reported with its number
  // and range.
  const auto parsed = parse_decimal(text, std::numeric_limits<std::int64_t>::max());
  if (!parsed.error.empty()) return std::string(parsed.error);
  if (parsed.value > 255) return std::to_string(parsed.value) + std::string(range);
  return std::nullopt;
}

std::optional<std::string> canonical_uuid_text(std::string_view text) {
  try {
    return util::Uuid::parse(text).to_string();
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

}  // namespace zembric::daemon::cli
