/*
 * Builds a short one-line excerpt piece by piece, where a piece is one character or one escape.
 * The text is made valid UTF-8 first, so the length read from a lead byte can be relied on.
 */
#include "util/text_excerpt.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace zembric::util {

std::string text_excerpt(std::string_view text, std::size_t max_bytes) {
  const std::string valid = decode_utf8_lossy(text);
  std::string out;
  std::size_t i = 0;
  while (i < valid.size()) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    std::size_t length = 1;
    std::string piece;
    if (byte == '\n') {
      piece = "\\n";
    } else if (byte == '\t') {
      piece = "\\t";
    } else if (byte == '\r') {
      piece = "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      piece = fmt::format("\\x{:02x}", byte);
    } else {
      // Lead byte of valid UTF-8: its high bits give the sequence length.
      length = sequence_length_from_lead(valid[i]);
      piece = valid.substr(i, length);
    }
    // Pieces are added whole or not at all, so no escape or character is split. The "…" is not
    // counted and adds three bytes beyond max_bytes.
    if (out.size() + piece.size() > max_bytes) {
      out += "…";
      break;
    }
    out += piece;
    i += length;
  }
  return out;
}

}  // namespace zembric::util
