#include "client/console_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "console/console_style.hpp"

namespace zembric::client {
namespace {

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Control characters out, byte by byte: the answer arrives in pieces that
// may split a multi-byte character, which must reach the terminal intact.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' || byte == '\t') {
      out += text[i];
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) continue;
    // C1 controls (U+0080 to U+009F) are 0xC2 followed by 0x80 to 0x9F.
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

}  // namespace

void print_note(std::string_view line) {
  write_err(std::string(line) + "\n");
}

void print_muted(std::string_view line) {
  print_note(console::paint_styled(line, console::MUTED_SLATE, false));
}

void print_error_line(std::string_view line) {
  print_note(console::paint_styled(line, console::ERROR_RED, false));
}

void print_prompt(std::string_view text) {
  write_err(text);
}

bool show_answer(std::string_view text) {
  std::string cleaned;
  if (::isatty(STDOUT_FILENO) == 1) {
    cleaned = without_controls(text);
    text = cleaned;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

}  // namespace zembric::client
