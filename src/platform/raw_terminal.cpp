#include "platform/raw_terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "util/utf8.hpp"

namespace zembric::platform {
namespace {

// One byte, or nothing at the end of input (or on an error).
std::optional<unsigned char> read_byte() {
  unsigned char byte = 0;
  for (;;) {
    const auto got = ::read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// Whether another byte follows soon: a lone ESC is the Escape key, an ESC
// followed at once by more is an arrow key's sequence.
bool more_follows() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  return ::poll(&fd, 1, 50) > 0;
}

}  // namespace

std::optional<RawTerminal> RawTerminal::enter() {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return std::nullopt;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return std::nullopt;
  return RawTerminal(saved);
}

RawTerminal::RawTerminal(RawTerminal&& other) noexcept : saved_(other.saved_) {
  other.active_ = false;
}

RawTerminal::~RawTerminal() {
  if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
}

Key RawTerminal::read_key() {
  const auto byte = read_byte();
  if (!byte) return {KeyKind::end, {}};
  switch (*byte) {
    case '\r':
    case '\n':
      return {KeyKind::enter, {}};
    case ' ':
      return {KeyKind::space, " "};
    case 0x03:
      return {KeyKind::interrupt, {}};
    case 0x04:
      return {KeyKind::end, {}};
    case 0x7F:
    case 0x08:
      return {KeyKind::backspace, {}};
    case 0x1B: {
      if (!more_follows()) return {KeyKind::escape, {}};
      const auto second = read_byte();
      if (second != '[' && second != 'O') return {KeyKind::escape, {}};
      const auto third = read_byte();
      if (third == 'A') return {KeyKind::up, {}};
      if (third == 'B') return {KeyKind::down, {}};
      return {KeyKind::other, {}};
    }
    default:
      break;
  }
  if (*byte < 0x20) return {KeyKind::other, {}};
  std::string text(1, static_cast<char>(*byte));
  // The rest of a multi-byte character.
  const std::size_t length = util::sequence_length_from_lead(static_cast<char>(*byte));
  for (std::size_t i = 1; i < length; ++i) {
    if (const auto next = read_byte()) text.push_back(static_cast<char>(*next));
  }
  return {KeyKind::text, text};
}

}  // namespace zembric::platform
