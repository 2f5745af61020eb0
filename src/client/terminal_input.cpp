#include "client/terminal_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace zembric::client {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kChunk = 8192;

// What a terminal in bracketed paste mode puts around pasted text.
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

void erase_all(std::string& text, std::string_view part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
}

// The paste marks a line holds: whether a block starts in it and is still
// open at its end.
bool opens_a_block(std::string_view line) {
  const auto start = line.rfind(kPasteStart);
  return start != std::string_view::npos && line.find(kPasteEnd, start) == std::string_view::npos;
}

bool can_be_waited_on(int fd) {
  if (::isatty(fd) == 1) return true;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

bool readable_now(int fd) {
  pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
  for (;;) {
    const int ready = ::poll(&watched, 1, 0);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) util::throw_os_error();
  }
}

// Asio makes the descriptor non-blocking for any wait; the terminal is
// shared with the shell and with the chat's own blocking readers (the model
// picker), so the mode it came in is put back as soon as a wait ends.
class BlockingModeKept {
 public:
  BlockingModeKept(int fd, int flags) : fd_(fd), flags_(flags) {}
  ~BlockingModeKept() { ::fcntl(fd_, F_SETFL, flags_); }
  BlockingModeKept(const BlockingModeKept&) = delete;
  BlockingModeKept& operator=(const BlockingModeKept&) = delete;

 private:
  int fd_;
  int flags_;
};

void write_to_terminal(std::string_view text) {
  // Best effort: a terminal that takes no more is no reason to stop.
  while (!text.empty()) {
    const auto wrote = ::write(STDERR_FILENO, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void echo_controls(bool shown) {
  termios settings{};
  if (::tcgetattr(STDIN_FILENO, &settings) != 0) return;
  if (shown) {
    settings.c_lflag |= ECHOCTL;
  } else {
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

}  // namespace

PasteMarking::PasteMarking() {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return;
  termios settings{};
  if (::tcgetattr(STDIN_FILENO, &settings) != 0) return;
  marking_ = true;
  echoed_controls_ = (settings.c_lflag & ECHOCTL) != 0;
  if (echoed_controls_) echo_controls(false);
  write_to_terminal("\x1b[?2004h");
}

PasteMarking::~PasteMarking() {
  if (!marking_) return;
  write_to_terminal("\x1b[?2004l");
  if (echoed_controls_) echo_controls(true);
}

TerminalInput::TerminalInput(const asio::any_io_executor& executor, int fd)
    : fd_(fd), lines_(fd), stream_(executor, fd, can_be_waited_on(fd)) {}

bool TerminalInput::read_available() {
  if (stream_ && !readable_now(fd_)) return false;
  char chunk[kChunk];
  for (;;) {
    const auto got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) util::throw_os_error();
    if (got == 0) {
      lines_.mark_end();
    } else {
      lines_.append(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
    return true;
  }
}

async::Task<std::optional<std::string>> TerminalInput::next_line() {
  for (;;) {
    auto line = co_await next_raw_line();
    // The input ended inside a block: what was pasted is still a line.
    if (!line && !paste_) co_return line;
    std::string text = !line    ? std::move(*paste_)
                       : paste_ ? std::move(*paste_) + "\n" + *line
                                : std::move(*line);
    paste_.reset();
    if (line && opens_a_block(text)) {
      paste_ = std::move(text);
      continue;
    }
    erase_all(text, kPasteStart);
    erase_all(text, kPasteEnd);
    co_return text;
  }
}

async::Task<std::optional<std::string>> TerminalInput::next_raw_line() {
  for (;;) {
    if (auto line = lines_.buffered_line()) co_return line;
    if (lines_.at_end()) co_return std::nullopt;
    if (read_available()) continue;
    // Looked at just before waiting, on this thread: a line that comes after
    // the look wakes the wait, even though the descriptor is watched for
    // edges only.
    const BlockingModeKept kept(fd_, stream_.original_flags());
    auto [error] = co_await stream_->async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) {
      throw boost::system::system_error(error);
    }
    // Other errors show on the read that follows.
  }
}

}  // namespace zembric::client
