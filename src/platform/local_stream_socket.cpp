#include "platform/local_stream_socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.hpp"

namespace zembric::platform {

namespace {

sockaddr_un socket_address(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte stays for the terminating NUL; an empty path would name no file.
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
    throw util::Error(fmt::format("local socket path {} is too long ({} bytes; at most {})",
                                  socket_path, socket_path.size(), sizeof address.sun_path - 1));
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  return address;
}

util::OwnedDescriptor new_stream_socket() {
  util::OwnedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) util::throw_os_error();
  return socket;
}

}  // namespace

std::optional<InstanceLock> try_lock_instance(const std::string& socket_path) {
  const auto lock_path = socket_path + ".lock";
  util::OwnedDescriptor file(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) util::throw_os_error();
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    util::throw_os_error();
  }
  return InstanceLock(std::move(file));
}

util::OwnedDescriptor listen_local_stream_socket(const std::string& socket_path, int backlog) {
  const auto address = socket_address(socket_path);
  // The caller holds the instance lock, so whatever socket is left at the
  // path belongs to a server that is gone.
  struct stat existing {};
  if (::lstat(socket_path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) util::throw_os_error();
  }
  auto socket = new_stream_socket();
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    util::throw_os_error();
  }
  // Connecting needs write access to the file; only the owner gets it. Every
  // accepted peer is checked by user id as well, which also covers the short
  // time before this call.
  if (::chmod(socket_path.c_str(), 0600) != 0) util::throw_os_error();
  if (::listen(socket.get(), backlog) != 0) util::throw_os_error();
  return socket;
}

std::optional<util::OwnedDescriptor> connect_local_stream_socket(const std::string& socket_path) {
  const auto address = socket_address(socket_path);
  auto socket = new_stream_socket();
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
         0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::nullopt;
    util::throw_os_error();
  }
  return socket;
}

std::optional<util::OwnedDescriptor> accept_local_stream_connection(int listener) {
  for (;;) {
    util::OwnedDescriptor connection(
        ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (connection) return connection;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::nullopt;
    util::throw_os_error();
  }
}

void remove_local_stream_socket(const std::string& socket_path) {
  struct stat existing {};
  if (::lstat(socket_path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
    ::unlink(socket_path.c_str());
  }
}

std::uint32_t peer_user_id(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) util::throw_os_error();
  return credentials.uid;
}

std::uint32_t current_user_id() {
  return ::getuid();
}

void ignore_broken_pipe_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace zembric::platform
