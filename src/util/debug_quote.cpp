/*
 * Appends a quoted, escaped text to the caller's string byte by byte, so the bytes of a UTF-8
 * sequence pass through unchanged.
 */
#include "util/debug_quote.hpp"

#include <fmt/format.h>

namespace zembric::util {

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // The cast keeps bytes from 0x80 up out of this branch: where char is signed they are
        // negative and would count as below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace zembric::util
