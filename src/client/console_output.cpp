#include "client/console_output.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "console/console_style.hpp"
#include "console/console_text.hpp"

namespace zembric::client {
namespace {

struct Held {
  std::FILE* stream;
  std::string text;
};

struct OutputGate {
  std::mutex mutex;
  int holds = 0;
  std::vector<Held> held;
  // A status line stands on the terminal's last line.
  bool status_shown = false;
  // The last text written did not end its line (an answer still streaming).
  bool line_open = false;
};

OutputGate& gate() {
  static OutputGate instance;
  return instance;
}

std::atomic<bool> printing_stopped{false};

constexpr std::string_view kEraseLine = "\r\x1b[2K";

bool write_raw(std::FILE* stream, std::string_view text) {
  if (printing_stopped.load()) return true;
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

bool write_now(std::FILE* stream, std::string_view text) {
  auto& output = gate();
  {
    std::scoped_lock lock(output.mutex);
    if (std::exchange(output.status_shown, false)) write_raw(stderr, kEraseLine);
    if (!text.empty()) output.line_open = text.back() != '\n';
  }
  return write_raw(stream, text);
}

// Writes the text, or keeps it while output is held; false when it could
// not be written whole.
bool write_or_hold(std::FILE* stream, std::string_view text) {
  auto& output = gate();
  {
    std::scoped_lock lock(output.mutex);
    if (output.holds > 0) {
      output.held.push_back({stream, std::string(text)});
      return true;
    }
  }
  return write_now(stream, text);
}

}  // namespace

void print_note(std::string_view line) {
  write_or_hold(stderr, std::string(line) + "\n");
}

void print_muted(std::string_view line) {
  print_note(console::paint_styled(line, console::MUTED_SLATE, false));
}

void print_progress(std::string_view line) {
  auto& output = gate();
  {
    std::scoped_lock lock(output.mutex);
    if (output.holds > 0) return;
  }
  write_now(stderr, console::paint_styled(line, console::MUTED_SLATE, false) + "\n");
}

void show_status(std::string_view line) {
  auto& output = gate();
  if (::isatty(STDERR_FILENO) != 1) {
    print_progress(line);
    return;
  }
  const auto painted = console::paint_styled(line, console::MUTED_SLATE, false);
  std::scoped_lock lock(output.mutex);
  if (output.holds > 0) return;
  // An answer's unfinished line stays: the status goes below it.
  if (!output.status_shown && output.line_open) write_raw(stderr, "\n");
  write_raw(stderr, std::string(kEraseLine) + painted);
  output.status_shown = true;
  output.line_open = false;
}

void clear_status() {
  auto& output = gate();
  std::scoped_lock lock(output.mutex);
  if (std::exchange(output.status_shown, false)) write_raw(stderr, kEraseLine);
}

void print_error_line(std::string_view line) {
  print_note(console::paint_styled(line, console::ERROR_RED, false));
}

void print_prompt(std::string_view text) {
  write_or_hold(stderr, text);
}

bool show_answer(std::string_view text) {
  std::string cleaned;
  if (::isatty(STDOUT_FILENO) == 1) {
    cleaned = console::drop_control_bytes(text);
    text = cleaned;
  }
  return write_or_hold(stdout, text);
}

HeldOutput::HeldOutput() {
  auto& output = gate();
  std::scoped_lock lock(output.mutex);
  ++output.holds;
}

HeldOutput::~HeldOutput() {
  auto& output = gate();
  std::vector<Held> released;
  {
    std::scoped_lock lock(output.mutex);
    if (--output.holds > 0) return;
    released = std::exchange(output.held, {});
  }
  for (const auto& [stream, text] : released) write_now(stream, text);
}

void print_at_question(std::string_view text) {
  write_now(stderr, text);
}

void stop_printing() {
  printing_stopped.store(true);
}

}  // namespace zembric::client
