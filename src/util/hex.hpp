#pragma once
// Hexadecimal text of bytes: written in lower case, read in either case.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace zembric::util {

std::string encode_hex(std::span<const std::uint8_t> bytes);
std::string encode_hex(std::string_view text);

// Two digits per byte, nothing else (no prefix, separators or white space).
// Throws util::Error "invalid hex text: ..." naming the offending position.
Bytes decode_hex(std::string_view text);

// The value of one hexadecimal digit, or -1 for any other character.
int hex_digit_value(char c) noexcept;

}  // namespace zembric::util
