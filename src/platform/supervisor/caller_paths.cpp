#include "platform/supervisor/caller_paths.hpp"

#include <fcntl.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zembric::platform::supervisor {

namespace {

// The smallest page of the architectures built for; their larger pages
// are multiples of it, so a piece that keeps within one of these keeps
// within a page of any size.
constexpr std::uint64_t kPiece = 4096;

// What follows the component `word` at the start of `text` (a slash, or
// its end), or nullptr when `text` does not start with it.
const char* after_component(const char* text, const char* word) {
  const std::size_t length = std::strlen(word);
  if (std::strncmp(text, word, length) != 0) return nullptr;
  const char next = text[length];
  return next == '/' || next == '\0' ? text + length : nullptr;
}

const char* past_slashes(const char* text) {
  while (*text == '/') ++text;
  return text;
}

// A descriptor's number as /proc spells it: digits without a leading zero.
// -1 when `text` starts with none; `end` then past it.
int descriptor_number(const char* text, const char*& end) {
  if (text[0] < '0' || text[0] > '9' || (text[0] == '0' && text[1] >= '0' && text[1] <= '9')) {
    return -1;
  }
  long number = 0;
  end = text;
  while (*end >= '0' && *end <= '9') {
    number = number * 10 + (*end - '0');
    if (number > 0x7fffffff) return -1;
    ++end;
  }
  return *end == '/' || *end == '\0' ? static_cast<int>(number) : -1;
}

bool ends_with(const char* text, std::size_t length, const char* end) {
  const std::size_t end_length = std::strlen(end);
  return length >= end_length && std::memcmp(text + length - end_length, end, end_length) == 0;
}

char held_name[PATH_MAX + 1];

}  // namespace

// Reads `size` bytes at `address` of the caller's memory; false when any
// cannot be read.
bool read_memory(pid_t tid, std::uint64_t address, void* out, std::size_t size) {
  if (size == 0) return true;
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return ::process_vm_readv(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Reads a string of the caller's, its NUL included, into `out` as the
// kernel reads a path or a name: in pieces none of which crosses a page
// boundary, so that a string that ends just before a page that cannot be
// read is read whole. 0, EFAULT when a byte before its end cannot be read,
// or ENAMETOOLONG when the first `capacity` bytes hold no NUL.
int read_string(pid_t tid, std::uint64_t address, char* out, std::size_t capacity,
                std::size_t& length) {
  std::size_t got = 0;
  while (got < capacity) {
    const std::uint64_t at = address + got;
    std::size_t piece = static_cast<std::size_t>(kPiece - at % kPiece);
    if (piece > capacity - got) piece = capacity - got;
    if (!read_memory(tid, at, out + got, piece)) return EFAULT;
    if (const void* end = std::memchr(out + got, '\0', piece); end != nullptr) {
      length = static_cast<std::size_t>(static_cast<const char*>(end) - out);
      return 0;
    }
    got += piece;
  }
  return ENAMETOOLONG;
}

OwnName own_name(const char* path) {
  OwnName name;
  const char* rest = after_component(path, "/proc/self");
  if (rest == nullptr) {
    rest = after_component(path, "/proc/thread-self");
    name.thread = true;
  }
  if (rest == nullptr) return OwnName{};
  rest = past_slashes(rest);
  name.place = OwnPlace::entries;
  name.rest = rest;
  if (const char* after = after_component(rest, "cwd")) {
    name.place = OwnPlace::cwd;
    name.rest = past_slashes(after);
  } else if (const char* after = after_component(rest, "root")) {
    name.place = OwnPlace::root;
    name.rest = past_slashes(after);
  } else if (const char* after = after_component(rest, "fd")) {
    const char* end = nullptr;
    const int fd = descriptor_number(past_slashes(after), end);
    // Anything else beneath fd/ is a link of /proc's own, refused below.
    if (fd >= 0) {
      name.place = OwnPlace::descriptor;
      name.fd = fd;
      name.rest = past_slashes(end);
    }
  }
  return name;
}

// The caller's `entry` (cwd, root, or "" for its /proc folder itself), the
// process's or, with `thread`, the calling thread's own (a thread that
// unshared its file system attributes has a working folder and root of its
// own). -1 when the caller is gone.
int open_caller_entry(pid_t tgid, pid_t tid, bool thread, const char* entry) {
  char name[96];
  const char* slash = entry[0] == '\0' ? "" : "/";
  if (thread) {
    std::snprintf(name, sizeof name, "/proc/%d/task/%d%s%s", tgid, tid, slash, entry);
  } else {
    std::snprintf(name, sizeof name, "/proc/%d%s%s", tgid, slash, entry);
  }
  return ::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Opens `rest` from the folder `start` as the caller can name it: through
// no link of /proc's own (a process's root, working folder or descriptors),
// which this process would follow with its own reach, into another
// process's mount namespace or files. -1 with errno set.
int open_as_named(int start, const char* rest, bool follow, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  how.resolve = RESOLVE_NO_MAGICLINKS | resolve;
  for (int tries = 0;; ++tries) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, start, rest, &how, sizeof how));
    // EAGAIN: a rename or mount raced a lookup kept beneath its start.
    if (fd >= 0 || errno != EAGAIN || tries == 16) return fd;
  }
}

// A copy of the caller's descriptor `fd`: -1 with errno set (EBADF when
// the caller has no such descriptor) when it cannot be had.
int copy_descriptor(pid_t tgid, int fd) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, tgid, 0));
  if (process < 0) return -1;
  const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
  const int error = errno;
  ::close(process);
  errno = error;
  return copy;
}

int start_of_path(pid_t tgid, pid_t tid, int fd, const char* path, Start& start) {
  const OwnName own = own_name(path);
  start.rest = own.place == OwnPlace::none ? path : own.rest;
  start.own_link =
      own.place != OwnPlace::none && own.place != OwnPlace::entries && start.rest[0] == '\0';
  switch (own.place) {
    case OwnPlace::none:
      if (path[0] == '/') {
        // An absolute path starts from the caller's root, not this
        // process's.
        start.from.reset(open_caller_entry(tgid, tid, true, "root"));
        start.resolve = RESOLVE_IN_ROOT;
      } else if (fd == AT_FDCWD) {
        start.from.reset(open_caller_entry(tgid, tid, true, "cwd"));
      } else {
        start.from.reset(copy_descriptor(tgid, fd));
        if (start.from.get() < 0) return errno == EBADF ? EBADF : EPERM;
      }
      break;
    case OwnPlace::entries:
      start.from.reset(open_caller_entry(tgid, tid, own.thread, ""));
      start.resolve = RESOLVE_BENEATH;
      break;
    case OwnPlace::descriptor:
      start.from.reset(copy_descriptor(tgid, own.fd));
      // As the kernel answers a number /proc does not list.
      if (start.from.get() < 0) return errno == EBADF ? ENOENT : EPERM;
      break;
    case OwnPlace::cwd:
      start.from.reset(open_caller_entry(tgid, tid, own.thread, "cwd"));
      break;
    case OwnPlace::root:
      start.from.reset(open_caller_entry(tgid, tid, own.thread, "root"));
      start.resolve = RESOLVE_IN_ROOT;
      break;
  }
  return start.from.get() < 0 ? ESRCH : 0;
}

bool beneath(const char* name, std::size_t length, const char* folder) {
  const std::size_t folder_length = std::strlen(folder);
  if (folder_length == 0 || length < folder_length) return false;
  if (std::memcmp(name, folder, folder_length) != 0) return false;
  // "/" is the one canonical name that ends with a slash.
  return folder[folder_length - 1] == '/' || name[folder_length] == '\0' ||
         name[folder_length] == '/';
}

const char* canonical_name(int fd, std::size_t& length) {
  const ssize_t got = ::readlink(FdName(fd).text, held_name, sizeof held_name);
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof held_name) return nullptr;
  length = static_cast<std::size_t>(got);
  held_name[length] = '\0';
  // A pipe, a socket, an anonymous inode: no place of any folder.
  if (held_name[0] != '/') return held_name;
  // A file no longer linked anywhere reads as the name it was unlinked
  // from, at which another file may stand by now, and a file may also be
  // called so: which is meant cannot be told. So it is refused, the tree's
  // own unlinked temporary file included, which the tree can still change
  // before it unlinks it.
  if (ends_with(held_name, length, " (deleted)")) return nullptr;
  // The name is spelled from the root of the mount namespace the file was
  // reached in, which may be another's than this process's (a container's
  // in which the user's ~/.ssh is mounted inside a granted folder): it is
  // the file's here only when this process finds that very file by it.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(held_name, &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    return nullptr;
  }
  return held_name;
}

bool granted(const char* name, std::size_t length, const WritableGrants& grants) {
  for (int i = 0; i < grants.file_count; ++i) {
    if (std::strcmp(name, grants.files[i]) == 0) return true;
  }
  for (int i = 0; i < grants.folder_count; ++i) {
    if (beneath(name, length, grants.folders[i])) return true;
  }
  return false;
}

bool may_change(int fd, const WritableGrants& grants) {
  std::size_t length = 0;
  const char* name = canonical_name(fd, length);
  return name != nullptr && name[0] == '/' && granted(name, length, grants);
}

}  // namespace zembric::platform::supervisor
