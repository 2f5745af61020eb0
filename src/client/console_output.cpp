#include "client/console_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "console/console_style.hpp"
#include "console/console_text.hpp"

namespace zembric::client {
namespace {

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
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
    cleaned = console::drop_control_bytes(text);
    text = cleaned;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

}  // namespace zembric::client
