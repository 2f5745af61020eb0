#pragma once
// The steps that put a confinement on, shared by this process's children and
// by the supervisor program (src/platform/supervisor/), which starts a
// confined program of its own. Only plain system calls: they run between
// fork and exec, and in a program that links nothing but the C library.

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zembric::platform {

// A child started by root would keep every capability, and with them trace,
// read the memory and environment of, and signal the processes outside its
// confinement (the kernel's ptrace bar gives way to CAP_SYS_PTRACE). It runs
// as its user with none: with no new privileges, no program it runs gets
// them back. In a user namespace of its own it holds every capability there
// (over what its mapped user owns) until this runs.
inline int drop_capabilities() noexcept {
  for (unsigned long cap = 0; cap < 64; ++cap) {
    // EINVAL: past the kernel's last one. EPERM: never held the right to
    // drop them, and so none that the empty sets below leave.
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) break;
  }
  // Older kernels have no ambient set: nothing to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return errno;
  }
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return errno;
  return 0;
}

// What a confined program's tree may take of the machine: the most
// processes (threads count) its user may run, and the most private writable
// memory each process may map. RLIM_INFINITY: left as inherited.
struct TreeLimits {
  rlimit processes{RLIM_INFINITY, RLIM_INFINITY};
  rlimit memory{RLIM_INFINITY, RLIM_INFINITY};
};

// The tree's limits, no new privileges, no capability, the Landlock ruleset
// (-1 for none), then the filter (nothing for none). Returns 0, or the errno
// of the step that failed.
inline int apply_confinement_steps(int ruleset_fd, const sock_fprog* filter,
                                   const TreeLimits& limits) noexcept {
  if (limits.processes.rlim_max != RLIM_INFINITY &&
      ::setrlimit(RLIMIT_NPROC, &limits.processes) != 0) {
    return errno;
  }
  if (limits.memory.rlim_max != RLIM_INFINITY && ::setrlimit(RLIMIT_DATA, &limits.memory) != 0) {
    return errno;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (const int error = drop_capabilities(); error != 0) return error;
  if (ruleset_fd >= 0 && ::syscall(__NR_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  if (filter != nullptr && ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, filter) != 0) {
    return errno;
  }
  return 0;
}

namespace confinement_detail {

inline int write_text(const char* path, const char* text, int length) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t written = ::write(fd, text, static_cast<size_t>(length));
  const int error = written == length ? 0 : (written < 0 ? errno : EIO);
  ::close(fd);
  return error;
}

}  // namespace confinement_detail

// In a process just moved into a user namespace of its own: its user and
// group are mapped to themselves, so that what it creates is owned as before
// and the files it reads keep their owners. Returns 0 or an errno.
inline int write_identity_maps(uid_t uid, gid_t gid) noexcept {
  using confinement_detail::write_text;
  // A process that is not dumpable (the supervisor makes itself so) finds
  // its own /proc files owned by root: a user other than root could not
  // open its maps. Dumpable only while they are written.
  const int dumpable = ::prctl(PR_GET_DUMPABLE);
  if (dumpable == 0 && ::prctl(PR_SET_DUMPABLE, 1) != 0) return errno;
  char line[64];
  int length = std::snprintf(line, sizeof line, "%u %u 1\n", uid, uid);
  int error = write_text("/proc/self/uid_map", line, length);
  // Without CAP_SETGID outside, the group is mapped only once setgroups is
  // refused; the supplementary groups stay what they were.
  if (error == 0) error = write_text("/proc/self/setgroups", "deny", 4);
  if (error == 0) {
    length = std::snprintf(line, sizeof line, "%u %u 1\n", gid, gid);
    error = write_text("/proc/self/gid_map", line, length);
  }
  if (dumpable == 0 && ::prctl(PR_SET_DUMPABLE, 0) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace zembric::platform
