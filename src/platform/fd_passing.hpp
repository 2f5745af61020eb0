#pragma once
// One file descriptor handed to another process over a Unix-domain socket
// (SCM_RIGHTS), with one byte of data to carry it. Only plain system calls:
// the supervisor program (src/platform/supervisor/), which links nothing but
// the C library, passes its confined program's signal listener this way.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace zembric::platform {

namespace fd_passing_detail {

// A message of one byte with room for one descriptor. It points into
// itself, so it stays where it was made.
struct OneDescriptorMessage {
  OneDescriptorMessage() noexcept {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  OneDescriptorMessage(const OneDescriptorMessage&) = delete;
  OneDescriptorMessage& operator=(const OneDescriptorMessage&) = delete;

  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

}  // namespace fd_passing_detail

// Sends `fd` over `socket`; the caller keeps its own copy. Returns 0 or an
// errno.
inline int send_descriptor(int socket, int fd) noexcept {
  fd_passing_detail::OneDescriptorMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &sent.message, MSG_NOSIGNAL) == 1 ? 0 : errno;
}

// The descriptor sent over `socket`, close-on-exec here; -1 when the peer
// sent none (it closed its end, or sent data alone).
inline int receive_descriptor(int socket) noexcept {
  fd_passing_detail::OneDescriptorMessage received;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&received.message) : nullptr;
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
    return -1;
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace zembric::platform
