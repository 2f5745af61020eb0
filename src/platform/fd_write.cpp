#include "platform/fd_write.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "util/error.hpp"

namespace zembric::platform {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) util::throw_os_error();
        continue;
      }
      util::throw_os_error();
    }
    if (written == 0) throw util::Error("zero-length write");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace zembric::platform
