#include "util/utf8.hpp"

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

}  // namespace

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

}  // namespace zembric::util
