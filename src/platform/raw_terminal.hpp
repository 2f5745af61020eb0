#pragma once
// Key-by-key input from the terminal on standard input, for list pickers:
// echo and line buffering off while the object lives, the old settings put
// back when it goes (Ctrl-C arrives as a key, not a signal, so no way out
// skips the restore).

#include <termios.h>

#include <optional>
#include <string>

namespace zembric::platform {

enum class KeyKind { up, down, enter, escape, space, backspace, interrupt, text, end, other };

struct Key {
  KeyKind kind = KeyKind::other;
  std::string text;  // the typed character for `text`
};

class RawTerminal {
 public:
  // Nothing when standard input or standard error is not a terminal, or the
  // terminal cannot be switched.
  static std::optional<RawTerminal> enter();
  RawTerminal(RawTerminal&& other) noexcept;
  RawTerminal& operator=(RawTerminal&&) = delete;
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  ~RawTerminal();

  // Blocks until a key arrives; `end` when input ends or fails.
  Key read_key();

 private:
  explicit RawTerminal(termios saved) : saved_(saved) {}
  termios saved_{};
  bool active_ = true;
};

}  // namespace zembric::platform
