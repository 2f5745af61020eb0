#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace zembric::util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at text[i], or 0 when the bytes
// there are invalid; then *skip is the length of the maximal invalid subpart
// (at least 1): the lead byte and every continuation byte that could still
// have completed a valid sequence.
std::size_t sequence_length(std::string_view text, std::size_t i, std::size_t* skip) noexcept {
  const auto lead = static_cast<std::uint8_t>(text[i]);
  if (lead < 0x80) return 1;

  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, low = 0xA0;  // below would be overlong
  } else if (lead == 0xED) {
    need = 2, high = 0x9F;  // above would be a surrogate
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    need = 2;
  } else if (lead == 0xF0) {
    need = 3, low = 0x90;  // below would be overlong
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, high = 0x8F;  // above would pass U+10FFFF
  } else {
    *skip = 1;
    return 0;
  }

  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= text.size()) break;
    const auto byte = static_cast<std::uint8_t>(text[j]);
    if (byte < low || byte > high) break;
    low = 0x80;
    high = 0xBF;
  }
  if (j - i == need + 1) return need + 1;
  *skip = j - i;
  return 0;
}

// The code point of the well-formed sequence of `length` bytes at text[i].
char32_t decode_sequence(std::string_view text, std::size_t i, std::size_t length) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  if (length == 1) return byte(0);
  char32_t c = byte(0) & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

// The length of the white-space character that starts at text[i], or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) noexcept {
  std::size_t skip = 0;
  const std::size_t length = sequence_length(text, i, &skip);
  if (length == 0 || !is_unicode_white_space(decode_sequence(text, i, length))) return 0;
  return length;
}

char lower_ascii_letter(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_bidi_control(char32_t c) noexcept {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t length = white_space_at(text, 0);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last character starts at most three continuation bytes back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation_byte(text[start])) --start;
    const std::size_t length = white_space_at(text, start);
    if (length == 0 || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

bool is_blank(std::string_view text) noexcept {
  return trim_white_space(text).empty();
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t skip = 0;
    const std::size_t length = sequence_length(text, i, &skip);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t skip = 0;
    const std::size_t length = sequence_length(text, i, &skip);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      i += skip;
    }
  }
  return out;
}

std::size_t next_char_boundary(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && is_continuation_byte(text[at])) ++at;
  return std::min(at, text.size());
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  return text.substr(0, cut);
}

std::size_t count_code_points(std::string_view text) noexcept {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char byte) { return !is_continuation_byte(byte); }));
}

std::string_view first_code_points(std::string_view text, std::size_t count) noexcept {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!is_continuation_byte(text[at]) && seen++ == count) return text.substr(0, at);
  }
  return text;
}

CodePoint code_point_at(std::string_view text, std::size_t at) noexcept {
  std::size_t skip = 0;
  const std::size_t length = sequence_length(text, at, &skip);
  if (length == 0) return {U'\uFFFD', skip};
  return {decode_sequence(text, at, length), length};
}

std::string_view trim_ascii(std::string_view text, std::string_view characters) noexcept {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), lower_ascii_letter);
  return lower;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, {}, lower_ascii_letter, lower_ascii_letter);
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() &&
         equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace zembric::util
