#pragma once
// What the supervisor's judges share: the answer to one call of the
// confined tree that the kernel handed over, and the places the tree may
// write, which decide whether a call that changes a file's mode, owner,
// times or extended attributes may change it. Part of the supervisor
// program: the C library alone, nothing allocated after its start.

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zembric::platform::supervisor {

// Either the call goes on as the caller made it, or it is answered here:
// `error` (an errno, 0 for success) and `value` (the call's result), or,
// for an open made here, `descriptor`: this process's, which the caller
// gets as its result (close-on-exec with `close_on_exec`) and whoever
// answers the call closes.
struct Verdict {
  bool go_on = false;
  int error = 0;
  long long value = 0;
  int descriptor = -1;
  bool close_on_exec = false;
};

// The folders (everything beneath) and single files the tree may write,
// each as its canonical name (what /proc/self/fd/N reads for it), read
// once at the supervisor's start. Points into memory that lives as long as
// the supervisor.
struct WritableGrants {
  const char* const* folders = nullptr;
  int folder_count = 0;
  const char* const* files = nullptr;
  int file_count = 0;
  // The places inside them that stay as they are for the whole run (the
  // guard's, Confinement::kept), there or not yet: none is written, made,
  // renamed or removed by a call judged by name (name_judge.hpp).
  const char* const* kept = nullptr;
  int kept_count = 0;
};

// An int argument as the kernel reads it: the low word.
inline int int_argument(std::uint64_t value) noexcept {
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

// The process (thread group) of a thread, from /proc: a call is handed over
// with its thread's id, and a pidfd names a process. -1 when it is gone.
inline pid_t thread_group_of(pid_t thread) noexcept {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/status", thread);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // "Tgid:" is the fourth line, after the name (at most 64 bytes escaped
  // four to one: no line break of its own) and two short lines.
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  const char* line = std::strstr(text, "\nTgid:");
  if (line == nullptr) return -1;
  const long pid = std::strtol(line + 6, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// Whether a handed-over call still waits. Whatever was read or taken of
// its caller was the caller's only then: once it has gone, its ids may be
// another's. Without a listener (a judge tried on its own) it waits.
inline bool still_waiting(int listener, const seccomp_notif& call) noexcept {
  auto id = call.id;
  return listener < 0 || ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

}  // namespace zembric::platform::supervisor
