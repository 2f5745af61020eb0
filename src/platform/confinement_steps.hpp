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

// No new privileges, no capability, the Landlock ruleset (-1 for none), then
// the filter (nothing for none). Returns 0, or the errno of the step that
// failed.
inline int apply_confinement_steps(int ruleset_fd, const sock_fprog* filter) noexcept {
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
  char line[64];
  int length = std::snprintf(line, sizeof line, "%u %u 1\n", uid, uid);
  if (const int error = write_text("/proc/self/uid_map", line, length); error != 0) return error;
  // Without CAP_SETGID outside, the group is mapped only once setgroups is
  // refused; the supplementary groups stay what they were.
  if (const int error = write_text("/proc/self/setgroups", "deny", 4); error != 0) return error;
  length = std::snprintf(line, sizeof line, "%u %u 1\n", gid, gid);
  return write_text("/proc/self/gid_map", line, length);
}

}  // namespace zembric::platform
