#include "client/terminal_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "util/error.hpp"

namespace zembric::client {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kChunk = 8192;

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

}  // namespace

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
