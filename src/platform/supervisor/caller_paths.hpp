#pragma once
// How the supervisor's judges reach what a confined caller names: its
// memory read as the kernel reads it, its paths looked up from its own
// root, working folder or descriptors, through none of the links /proc
// keeps of processes (their roots, working folders and descriptors), which
// this process would follow with its own reach into another process's
// mount namespace; /proc/self and /proc/thread-self are the caller's own
// places. And a file held is judged by a name that finds that same file
// in this process's namespace. Part of the supervisor program: the C
// library alone, nothing allocated.

#include <linux/audit.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/supervisor/judged_call.hpp"
#include "util/owned_descriptor.hpp"

namespace zembric::platform::supervisor {

#if defined(__x86_64__)
inline constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the calls judged here are numbered for x86_64 and aarch64 only"
#endif

// The thread and process of a call handed over with paths to take: 0, or
// the errno that answers it before anything of the caller's is read.
// Another architecture numbers its calls otherwise: the confinement's own
// filter kills those, and none is answered here (ENOSYS).
struct Caller {
  pid_t tid = -1;
  pid_t tgid = -1;
};
inline int caller_of(const seccomp_notif& call, Caller& caller) noexcept {
  if (call.data.arch != kNativeArch) return ENOSYS;
  caller.tid = static_cast<pid_t>(call.pid);
  caller.tgid = thread_group_of(caller.tid);
  return caller.tgid > 0 ? 0 : ESRCH;
}

// The name by which this process reaches its descriptor `fd`.
struct FdName {
  char text[32];
  explicit FdName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// Reads `size` bytes at `address` of the caller's memory; false when any
// cannot be read.
bool read_memory(pid_t tid, std::uint64_t address, void* out, std::size_t size);

// Reads a string of the caller's, its NUL included, into `out` as the
// kernel reads a path or a name: in pieces none of which crosses a page
// boundary, so that a string that ends just before a page that cannot be
// read is read whole. 0, EFAULT when a byte before its end cannot be read,
// or ENAMETOOLONG when the first `capacity` bytes hold no NUL.
int read_string(pid_t tid, std::uint64_t address, char* out, std::size_t capacity,
                std::size_t& length);

// Which of the caller's own places a path through /proc/self or
// /proc/thread-self names. Here those would name this process and thread,
// so they are taken apart rather than resolved: the caller's descriptors,
// working folder and root are taken from it, and its other entries looked
// up beneath its own /proc folder (the C library itself changes a symbolic
// link's mode through /proc/self/fd/N where the kernel lacks fchmodat2).
enum class OwnPlace { none, entries, descriptor, cwd, root };

struct OwnName {
  OwnPlace place = OwnPlace::none;
  // thread-self's: the calling thread's own entries.
  bool thread = false;
  int fd = -1;
  // What the path names from there on, relative.
  const char* rest = "";
};

OwnName own_name(const char* path);

// The caller's `entry` (cwd, root, or "" for its /proc folder itself), the
// process's or, with `thread`, the calling thread's own (a thread that
// unshared its file system attributes has a working folder and root of its
// own). -1 when the caller is gone.
int open_caller_entry(pid_t tgid, pid_t tid, bool thread, const char* entry);

// Opens `rest` from the folder `start` as the caller can name it: through
// no link of /proc's own (a process's root, working folder or descriptors),
// which this process would follow with its own reach, into another
// process's mount namespace or files. -1 with errno set.
int open_as_named(int start, const char* rest, bool follow, std::uint64_t resolve);

// A copy of the caller's descriptor `fd`: -1 with errno set (EBADF when
// the caller has no such descriptor) when it cannot be had.
int copy_descriptor(pid_t tgid, int fd);

// Where a path the caller gives is looked up from, and what is left of it
// to look up.
struct Start {
  util::OwnedDescriptor from;
  const char* rest = "";
  std::uint64_t resolve = 0;
  // The path ends in a link of /proc's own that names a place of the
  // caller's, which a call that follows no link would change itself.
  bool own_link = false;
};

// Finds the start of `path` (the caller's, read into this process) as the
// caller names it from its folder descriptor `fd` (or AT_FDCWD): 0, or the
// errno that answers the call. `start.rest` points into `path`.
int start_of_path(pid_t tgid, pid_t tid, int fd, const char* path, Start& start);

// Whether `name` is `folder` or lies beneath it, a whole component at a
// time: /a/b lies beneath /a, /ab does not.
bool beneath(const char* name, std::size_t length, const char* folder);

// The canonical name of the file `fd` holds (what /proc/self/fd/N reads
// for it), in storage of this process's that the next call reuses: one
// that does not start with a slash for a pipe, a socket or an anonymous
// inode; nullptr when no name of this process's finds that very file.
const char* canonical_name(int fd, std::size_t& length);

// Whether the canonical `name` is one of the files granted, or lies
// beneath one of the folders granted.
bool granted(const char* name, std::size_t length, const WritableGrants& grants);

// Whether the file `fd` holds may change: its canonical name, by which this
// process finds that same file, is granted.
bool may_change(int fd, const WritableGrants& grants);

}  // namespace zembric::platform::supervisor
