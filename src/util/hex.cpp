/*
 * Converts bytes to hexadecimal text and back, two digits per byte with the high half first. The
 * decoder takes digit values from hex_digit_value, whose -1 marks a character to refuse.
 */
#include "util/hex.hpp"

#include <fmt/format.h>

#include "util/error.hpp"

namespace zembric::util {

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string encode_hex(std::string_view text) {
  return encode_hex(bytes_of(text));
}

int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes decode_hex(std::string_view text) {
  // An even length is checked first because the loop reads text[i + 1] without a bounds check.
  if (text.size() % 2 != 0) {
    throw Error(fmt::format("invalid hex text: odd length {}", text.size()));
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    const int low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) {
      // The high digit is tested first, so the error names the leftmost bad character of the pair.
      const std::size_t at = high < 0 ? i : i + 1;
      const auto byte = static_cast<unsigned char>(text[at]);
      // Visible ASCII is quoted as it is; a blank, a control or a non-ASCII byte is shown by
      // number, such as 0x20.
      throw Error(byte >= 0x21 && byte < 0x7f
                      ? fmt::format("invalid hex text: character `{}` at offset {}", text[at], at)
                      : fmt::format("invalid hex text: byte 0x{:02x} at offset {}", byte, at));
    }
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

}  // namespace zembric::util
