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
};

OutputGate& gate() {
  static OutputGate instance;
  return instance;
}

std::atomic<bool> printing_stopped{false};

bool write_now(std::FILE* stream, std::string_view text) {
  if (printing_stopped.load()) return true;
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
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
