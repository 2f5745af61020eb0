#include "daemon/cli_values.hpp"

#include <limits>

namespace zembric::daemon::cli {

Decimal parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return {0, kEmptyInteger};
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {0, kInvalidDigit};
    const auto digit = static_cast<std::uint64_t>(c - '0');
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
  const auto parsed = parse_decimal(text, std::numeric_limits<std::int64_t>::max());
  if (!parsed.error.empty()) return std::string(parsed.error);
  if (parsed.value > 255) return std::to_string(parsed.value) + std::string(range);
  return std::nullopt;
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
  return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Hyphenated form only: 36 characters with hyphens at 8, 13, 18 and 23.
std::optional<std::string> canonical_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? out[i] != '-' : !is_hex(out[i])) return std::nullopt;
    out[i] = lower(out[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> canonical_uuid_text(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 32) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!is_hex(text[i])) return std::nullopt;
      if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
      out += lower(text[i]);
    }
    return out;
  }
  if (text.starts_with(urn)) return canonical_hyphenated(text.substr(urn.size()));
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return canonical_hyphenated(text.substr(1, 36));
  }
  return canonical_hyphenated(text);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not text.
    if (code < minimum || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace zembric::daemon::cli
