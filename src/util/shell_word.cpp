/*
 * Picks the plainest shell spelling that keeps a text one word. Text made only of plain characters
 * is returned bare, other text goes in single quotes, and $'…' is used when needs_escape finds
 * something that must not be shown raw. The scans step by decoded code point, so multi-byte
 * characters are judged whole.
 */
#include "util/shell_word.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "util/utf8.hpp"

namespace zembric::util {
namespace {

bool plain_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

// Bytes that are not UTF-8 decode as U+FFFD over more or other bytes than
// its own three.
bool not_utf8(std::string_view text, std::size_t at, const CodePoint& point) {
  // A real U+FFFD in the text has exactly these three bytes and is kept as a character.
  return point.value == 0xFFFD && text.substr(at, point.length) != "\xEF\xBF\xBD";
}

bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto point = code_point_at(text, i);
    if (hides_or_acts(point.value) || not_utf8(text, i, point)) return true;
    i += point.length;
  }
  return false;
}

}  // namespace

bool hides_or_acts(char32_t code) noexcept {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x200B && code <= 0x200D) ||
         code == 0xFEFF || is_bidi_control(code);
}

std::string shell_word(std::string_view text) {
  // Empty text must not pass here, though all_of is true for it: it has to become '' to remain a
  // word.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain_character)) {
    return std::string(text);
  }
  if (!needs_escape(text)) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes them, adds \' and reopens
    // them: it's becomes 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string out = "$'";
  for (std::size_t i = 0; i < text.size();) {
    const auto point = code_point_at(text, i);
    if (not_utf8(text, i, point)) {
      for (const char c : text.substr(i, point.length)) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      }
    } else if (hides_or_acts(point.value)) {
      const auto code = static_cast<std::uint32_t>(point.value);
      out += code < 0x80 ? fmt::format("\\x{:02x}", code) : fmt::format("\\u{:04x}", code);
    } else {
      // Inside $'…' a bare quote would end the word and a bare backslash would start an escape.
      if (point.value == '\'' || point.value == '\\') out += '\\';
      out.append(text, i, point.length);
    }
    i += point.length;
  }
  return out + "'";
}

}  // namespace zembric::util
