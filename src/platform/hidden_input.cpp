#include "platform/hidden_input.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_write.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::platform {
namespace {

class TerminalFile {
 public:
  TerminalFile() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {
    if (fd_ < 0) util::throw_os_error();
  }
  ~TerminalFile() { ::close(fd_); }
  TerminalFile(const TerminalFile&) = delete;
  TerminalFile& operator=(const TerminalFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Echo off for as long as it lives; the previous settings come back in the
// destructor, whatever way the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) util::throw_os_error();
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) util::throw_os_error();
  }
  ~EchoOff() { ::tcsetattr(fd_, TCSAFLUSH, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
};

}  // namespace

std::string read_hidden_line(std::string_view prompt) {
  const TerminalFile terminal;
  const EchoOff quiet(terminal.fd());
  write_all(terminal.fd(), prompt);
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(terminal.fd(), &c, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      util::wipe(line);
      util::throw_os_error();
    }
    if (got == 0) {
      util::wipe(line);
      throw util::Error("end of input at the passphrase prompt");
    }
    if (c == '\n') break;
    if (line.size() == line.capacity()) {
      // Grow by hand so no copy of the secret is left behind in freed memory.
      std::string larger;
      larger.reserve(line.capacity() * 2 + 32);
      larger.assign(line);
      util::wipe(line);
      line.swap(larger);
    }
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace zembric::platform
