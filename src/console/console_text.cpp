#include "console/console_text.hpp"

#include "util/utf8.hpp"

namespace zembric::console {

std::string strip_terminal_controls(std::string_view raw) {
  // Invalid bytes become U+FFFD first, so a lone 0x9B (CSI on an 8-bit
  // terminal) cannot slip through as a control.
  return drop_control_bytes(util::decode_utf8_lossy(raw));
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
    out += text[i];
  }
  return out;
}

}  // namespace zembric::console
