#include "platform/multi_select.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "util/error.hpp"

namespace zembric::platform {
namespace {

enum class PickerKey { up, down, toggle, confirm, cancel, other };

// Raw input for the life of the object; the old settings come back however
// the prompt ends.
class RawInput {
 public:
  RawInput() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) util::throw_os_error();
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) util::throw_os_error();
  }
  ~RawInput() { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_); }
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

 private:
  termios saved_{};
};

int read_byte(int timeout_ms) {
  if (timeout_ms >= 0) {
    pollfd watch{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&watch, 1, timeout_ms);
    if (ready == 0) return -1;
    if (ready < 0) {
      if (errno == EINTR) return -1;
      util::throw_os_error();
    }
  }
  unsigned char byte = 0;
  for (;;) {
    const auto got = ::read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got == 0) return -2;  // end of input
    if (errno != EINTR) util::throw_os_error();
  }
}

PickerKey read_key() {
  const int first = read_byte(-1);
  if (first == -2 || first == 0x03 || first == 0x04) return PickerKey::cancel;
  if (first == ' ') return PickerKey::toggle;
  if (first == '\r' || first == '\n') return PickerKey::confirm;
  if (first == 'k') return PickerKey::up;
  if (first == 'j') return PickerKey::down;
  if (first != 0x1b) return PickerKey::other;
  // A lone escape cancels; an escape sequence is a cursor key.
  const int second = read_byte(50);
  if (second < 0) return PickerKey::cancel;
  if (second != '[' && second != 'O') return PickerKey::other;
  const int third = read_byte(50);
  if (third == 'A') return PickerKey::up;
  if (third == 'B') return PickerKey::down;
  return PickerKey::other;
}

void write_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

class Screen {
 public:
  explicit Screen(const MultiSelect& prompt) : prompt_(prompt) {}

  void draw(std::size_t cursor, const std::set<std::size_t>& chosen) {
    std::string out = erase();
    const std::size_t rows = std::max<std::size_t>(1, prompt_.page_rows);
    const std::size_t first = cursor < rows ? 0 : cursor - rows + 1;
    const std::size_t last = std::min(prompt_.items.size(), first + rows);
    out += "? " + prompt_.title + "\r\n";
    for (std::size_t i = first; i < last; ++i) {
      out += i == cursor ? "> " : "  ";
      out += chosen.contains(i) ? "[x] " : "[ ] ";
      out += prompt_.items[i] + "\r\n";
    }
    out += "[" + prompt_.help + "]\r\n";
    drawn_ = last - first + 2;
    write_err(out);
  }

  void finish(const std::string& summary) { write_err(erase() + summary); }

 private:
  std::string erase() const {
    std::string out;
    for (std::size_t i = 0; i < drawn_; ++i) out += "\x1b[1A\x1b[2K";
    return out + "\r";
  }

  const MultiSelect& prompt_;
  std::size_t drawn_ = 0;
};

}  // namespace

std::optional<std::vector<std::size_t>> run_multi_select(const MultiSelect& prompt) {
  if (!::isatty(STDIN_FILENO)) throw util::Error("not a terminal: standard input");
  if (prompt.items.empty()) throw util::Error("nothing to select");
  std::set<std::size_t> chosen;
  for (auto index : prompt.selected) {
    if (index < prompt.items.size()) chosen.insert(index);
  }
  RawInput raw;
  Screen screen(prompt);
  std::size_t cursor = 0;
  for (;;) {
    screen.draw(cursor, chosen);
    switch (read_key()) {
      case PickerKey::up:
        cursor = cursor == 0 ? prompt.items.size() - 1 : cursor - 1;
        break;
      case PickerKey::down:
        cursor = cursor + 1 == prompt.items.size() ? 0 : cursor + 1;
        break;
      case PickerKey::toggle:
        if (!chosen.erase(cursor)) chosen.insert(cursor);
        break;
      case PickerKey::confirm: {
        std::string summary = "> " + prompt.title + ":";
        for (auto index : chosen)
          summary += (index == *chosen.begin() ? " " : ", ") + prompt.items[index];
        screen.finish(summary + "\r\n");
        return std::vector<std::size_t>(chosen.begin(), chosen.end());
      }
      case PickerKey::cancel:
        screen.finish("> " + prompt.title + ": <canceled>\r\n");
        return std::nullopt;
      case PickerKey::other:
        break;
    }
  }
}

}  // namespace zembric::platform
