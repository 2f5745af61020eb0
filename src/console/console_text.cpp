#include "console/console_text.hpp"

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace zembric::console {

std::string strip_terminal_controls(std::string_view raw) {
  // Invalid bytes become U+FFFD first, so a lone 0x9B (CSI on an 8-bit
  // terminal) cannot slip through as a control.
  return drop_control_bytes(util::decode_utf8_lossy(raw));
}

namespace {

// The length of the bidirectional control that starts the text; 0 when none
// does (or the text starts with no whole UTF-8 character).
std::size_t bidi_control_at(std::string_view text) {
  if (text.empty()) return 0;
  const auto point = util::code_point_at(text, 0);
  return util::is_bidi_control(point.value) ? point.length : 0;
}

}  // namespace

std::string one_terminal_line(std::string_view raw) {
  // UTF-8 forms; the text is valid UTF-8 once stripped, so a match always
  // starts at a character.
  constexpr std::array<std::string_view, 2> kLineBreaks{"\u2028", "\u2029"};
  const auto text = strip_terminal_controls(raw);
  const std::string_view rest_of_all(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto rest = rest_of_all.substr(i);
    const auto starts = [&](std::string_view form) { return rest.starts_with(form); };
    if (text[i] == '\n') {
      out += ' ';
      ++i;
    } else if (const auto* found = std::find_if(kLineBreaks.begin(), kLineBreaks.end(), starts);
               found != kLineBreaks.end()) {
      out += ' ';
      i += found->size();
    } else {
      out += text[i];
      ++i;
    }
  }
  return out;
}

std::string drop_control_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' || byte == '\t') {
      out += text[i];
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) continue;
    // C1 controls are U+0080 to U+009F: in UTF-8, 0xC2 followed by 0x80–0x9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    if (const auto bidi = bidi_control_at(text.substr(i)); bidi > 0) {
      i += bidi - 1;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace zembric::console
