#include "platform/supervisor/attribute_judge.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/no_link_open.hpp"
#include "util/owned_descriptor.hpp"

namespace zembric::platform::supervisor {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the calls judged here are numbered for x86_64 and aarch64 only"
#endif

// The smallest page of the architectures built for; their larger pages
// are multiples of it, so a piece that keeps within one of these keeps
// within a page of any size.
constexpr std::uint64_t kPiece = 4096;

// One call, decoded from its number and arguments.
struct Call {
  AttributeChange change = AttributeChange::mode;
  // A path that follows no final link is `path`, with `follow` false.
  FileNaming naming = FileNaming::path;
  int fd = AT_FDCWD;
  std::uint64_t path = 0;
  bool follow = true;
  // AT_EMPTY_PATH: an empty path names `fd` itself.
  bool empty_path = false;
  // utimensat and futimesat take a NULL path for `fd` itself.
  bool null_path_names_fd = false;
  int flags = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::uint64_t times = 0;
  TimesForm times_form = TimesForm::timespecs;
  std::uint64_t name = 0;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
};

void name_by_path(Call& call, std::uint64_t path, bool follow) {
  call.naming = FileNaming::path;
  call.path = path;
  call.follow = follow;
}

void name_at(Call& call, std::uint64_t fd, std::uint64_t path) {
  call.naming = FileNaming::at;
  call.fd = int_argument(fd);
  call.path = path;
}

void name_by_descriptor(Call& call, std::uint64_t fd) {
  call.naming = FileNaming::descriptor;
  call.fd = int_argument(fd);
}

// The *at calls' flags that name the file; any other is refused as the
// kernel refuses it.
int take_at_flags(Call& call, std::uint64_t value) {
  const int flags = int_argument(value);
  if ((flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return EINVAL;
  call.follow = (flags & AT_SYMLINK_NOFOLLOW) == 0;
  call.empty_path = (flags & AT_EMPTY_PATH) != 0;
  call.flags = flags;
  return 0;
}

void set_mode(Call& call, std::uint64_t mode) {
  call.change = AttributeChange::mode;
  // umode_t: the kernel takes the low 16 bits.
  call.mode = static_cast<mode_t>(static_cast<std::uint16_t>(mode));
}

void set_owner(Call& call, std::uint64_t uid, std::uint64_t gid) {
  call.change = AttributeChange::owner;
  call.uid = static_cast<uid_t>(static_cast<std::uint32_t>(uid));
  call.gid = static_cast<gid_t>(static_cast<std::uint32_t>(gid));
}

void set_times(Call& call, std::uint64_t times, TimesForm form) {
  call.change = AttributeChange::times;
  call.times = times;
  call.times_form = form;
}

void set_attribute(Call& call, std::uint64_t name, std::uint64_t value, std::uint64_t size,
                   std::uint64_t flags) {
  call.change = AttributeChange::set_attribute;
  call.name = name;
  call.value = value;
  call.size = size;
  call.flags = int_argument(flags);
}

void remove_attribute(Call& call, std::uint64_t name) {
  call.change = AttributeChange::remove_attribute;
  call.name = name;
}

// Decodes one call from its row: 0, or the errno that answers it before
// anything of the caller's is read.
int decode(const AttributeCall& row, const seccomp_data& data, Call& call) {
  const auto* args = data.args;
  // The first argument after those that name the file.
  const auto* next = args + 1;
  switch (row.naming) {
    case FileNaming::path:
    case FileNaming::path_no_follow:
      name_by_path(call, args[0], row.naming == FileNaming::path);
      break;
    case FileNaming::at:
      name_at(call, args[0], args[1]);
      // utimensat and futimesat take a NULL path for `fd` itself.
      call.null_path_names_fd = row.change == AttributeChange::times;
      ++next;
      break;
    case FileNaming::descriptor:
      name_by_descriptor(call, args[0]);
      break;
  }
  switch (row.change) {
    case AttributeChange::mode:
      set_mode(call, next[0]);
      next += 1;
      break;
    case AttributeChange::owner:
      set_owner(call, next[0], next[1]);
      next += 2;
      break;
    case AttributeChange::times:
      set_times(call, next[0], row.times);
      next += 1;
      break;
    case AttributeChange::set_attribute:
      set_attribute(call, next[0], next[1], next[2], next[3]);
      next += 4;
      break;
    case AttributeChange::remove_attribute:
      remove_attribute(call, next[0]);
      next += 1;
      break;
    case AttributeChange::answered_as_absent:
      return ENOSYS;
  }
  return row.at_flags ? take_at_flags(call, next[0]) : 0;
}

// The name by which this process reaches its descriptor `fd`.
struct FdName {
  char text[32];
  explicit FdName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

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

// What the call gives beside its file, read once from the caller's memory
// into storage of this process's (one call is judged at a time).
struct Given {
  // The times to set; `times_given` false: now.
  timespec times[2] = {};
  bool times_given = false;
  const char* name = nullptr;
  const void* value = nullptr;
  std::size_t size = 0;
};

char attribute_name[XATTR_NAME_MAX + 1];
char attribute_value[XATTR_SIZE_MAX];

// Reads the times a call gives, each form turned into utimensat's.
int read_times(pid_t tid, const Call& call, Given& given) {
  if (call.times == 0) return 0;
  given.times_given = true;
  switch (call.times_form) {
    case TimesForm::timespecs:
      if (!read_memory(tid, call.times, given.times, sizeof given.times)) return EFAULT;
      return 0;
    case TimesForm::timevals: {
      timeval values[2];
      if (!read_memory(tid, call.times, values, sizeof values)) return EFAULT;
      for (int i = 0; i < 2; ++i) {
        if (values[i].tv_usec < 0 || values[i].tv_usec >= 1000000) return EINVAL;
        given.times[i].tv_sec = values[i].tv_sec;
        given.times[i].tv_nsec = values[i].tv_usec * 1000;
      }
      return 0;
    }
    case TimesForm::utimbuf: {
      // struct utimbuf: the access time, then the modification time.
      time_t values[2];
      if (!read_memory(tid, call.times, values, sizeof values)) return EFAULT;
      given.times[0] = timespec{.tv_sec = values[0], .tv_nsec = 0};
      given.times[1] = timespec{.tv_sec = values[1], .tv_nsec = 0};
      return 0;
    }
  }
  return EINVAL;
}

// Reads the attribute's name and value, in the kernel's order and with
// its answers.
int read_attribute(pid_t tid, const Call& call, Given& given) {
  if (call.change == AttributeChange::set_attribute &&
      (call.flags & ~(XATTR_CREATE | XATTR_REPLACE)) != 0) {
    return EINVAL;
  }
  std::size_t length = 0;
  const int error = read_string(tid, call.name, attribute_name, sizeof attribute_name, length);
  if (error == ENAMETOOLONG || (error == 0 && length == 0)) return ERANGE;
  if (error != 0) return error;
  given.name = attribute_name;
  if (call.change != AttributeChange::set_attribute) return 0;
  if (call.size > XATTR_SIZE_MAX) return E2BIG;
  given.size = static_cast<std::size_t>(call.size);
  given.value = attribute_value;
  return read_memory(tid, call.value, attribute_value, given.size) ? 0 : EFAULT;
}

char given_path[PATH_MAX];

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

char held_name[PATH_MAX + 1];

bool ends_with(const char* text, std::size_t length, const char* end) {
  const std::size_t end_length = std::strlen(end);
  return length >= end_length && std::memcmp(text + length - end_length, end, end_length) == 0;
}

// Whether `name` is `folder` or lies beneath it, a whole component at a
// time: /a/b lies beneath /a, /ab does not.
bool beneath(const char* name, std::size_t length, const char* folder) {
  const std::size_t folder_length = std::strlen(folder);
  if (folder_length == 0 || length < folder_length) return false;
  if (std::memcmp(name, folder, folder_length) != 0) return false;
  // "/" is the one canonical name that ends with a slash.
  return folder[folder_length - 1] == '/' || name[folder_length] == '\0' ||
         name[folder_length] == '/';
}

// Whether the file `fd` holds may change: its canonical name, by which this
// process finds that same file, is one of the files granted, or lies
// beneath one of the folders granted.
bool may_change(int fd, const WritableGrants& grants) {
  const ssize_t got = ::readlink(FdName(fd).text, held_name, sizeof held_name);
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof held_name) return false;
  const auto length = static_cast<std::size_t>(got);
  held_name[length] = '\0';
  // A pipe, a socket, an anonymous inode: no place of any folder.
  if (held_name[0] != '/') return false;
  // A file no longer linked anywhere reads as the name it was unlinked
  // from, at which another file may stand by now, and a file may also be
  // called so: which is meant cannot be told. So it is refused, the tree's
  // own unlinked temporary file included, which the tree can still change
  // before it unlinks it.
  if (ends_with(held_name, length, " (deleted)")) return false;
  // The name is spelled from the root of the mount namespace the file was
  // reached in, which may be another's than this process's (a container's
  // in which the user's ~/.ssh is mounted inside a granted folder): it is
  // the file's here only when this process finds that very file by it.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(held_name, &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    return false;
  }
  for (int i = 0; i < grants.file_count; ++i) {
    if (std::strcmp(held_name, grants.files[i]) == 0) return true;
  }
  for (int i = 0; i < grants.folder_count; ++i) {
    if (beneath(held_name, length, grants.folders[i])) return true;
  }
  return false;
}

Verdict answer(long result) {
  return result == 0 ? Verdict{} : Verdict{.error = errno};
}

// Performs the call on the file `target` holds: a descriptor of the
// caller's when the call names its file by one (then the kernel answers as
// it would have answered the caller: EBADF for an O_PATH one, say), else
// this process's own O_PATH handle, never the path again.
Verdict perform(const Call& call, const Given& given, int target, bool descriptor) {
  const timespec* times = given.times_given ? given.times : nullptr;
  switch (call.change) {
    case AttributeChange::mode:
      if (descriptor) return answer(::fchmod(target, call.mode));
      {
        // Recent kernels answer so for a link's mode on every file system,
        // older ones only on some: answered here, the same on all.
        struct stat info {};
        if (::fstatat(target, "", &info, AT_EMPTY_PATH) != 0) return answer(-1);
        if (S_ISLNK(info.st_mode)) return Verdict{.error = EOPNOTSUPP};
      }
      return answer(::fchmodat(AT_FDCWD, FdName(target).text, call.mode, 0));
    case AttributeChange::owner:
      if (descriptor) return answer(::fchown(target, call.uid, call.gid));
      return answer(::fchownat(target, "", call.uid, call.gid, AT_EMPTY_PATH));
    case AttributeChange::times:
      // The C library refuses utimensat's NULL path itself.
      if (descriptor) return answer(::syscall(SYS_utimensat, target, nullptr, times, 0));
      if (::syscall(SYS_utimensat, target, "", times, AT_EMPTY_PATH) == 0) return Verdict{};
      // Kernels before AT_EMPTY_PATH was taken here refuse the flag.
      if (errno != EINVAL) return answer(-1);
      return answer(::syscall(SYS_utimensat, AT_FDCWD, FdName(target).text, times, 0));
    case AttributeChange::set_attribute:
      if (descriptor) {
        return answer(::fsetxattr(target, given.name, given.value, given.size, call.flags));
      }
      // Through /proc the name reaches the held file itself, a link held
      // unfollowed included.
      return answer(
          ::setxattr(FdName(target).text, given.name, given.value, given.size, call.flags));
    case AttributeChange::remove_attribute:
      if (descriptor) return answer(::fremovexattr(target, given.name));
      return answer(::removexattr(FdName(target).text, given.name));
    case AttributeChange::answered_as_absent:
      break;
  }
  return Verdict{.error = ENOSYS};
}

// Reads what the call gives beside its file (the times, the attribute's
// name and value), before the file, as the kernel reads them: 0, or the
// errno that answers the call.
int read_given(pid_t tid, const Call& call, Given& given) {
  if (call.change == AttributeChange::times) return read_times(tid, call, given);
  if (call.change == AttributeChange::set_attribute ||
      call.change == AttributeChange::remove_attribute) {
    return read_attribute(tid, call, given);
  }
  return 0;
}

// Whether the call leaves both times as they are: then the kernel does not
// even look at the path.
bool changes_nothing(const Given& given) {
  return given.times_given && given.times[0].tv_nsec == UTIME_OMIT &&
         given.times[1].tv_nsec == UTIME_OMIT;
}

// Where the file is looked up from (a folder, or the file itself when the
// call names it by a descriptor), and what is left to look up.
struct Start {
  util::OwnedDescriptor from;
  const char* rest = "";
  std::uint64_t resolve = 0;
  // The path ends in a link of /proc's own that names a place of the
  // caller's, which a call that follows no link would change itself.
  bool own_link = false;
};

// Finds the start of the call's file as the caller names it: 0, or the
// errno that answers the call. A call that names its file by a NULL path
// and a descriptor is made one that names it by the descriptor.
int find_start(pid_t tgid, pid_t tid, Call& call, Start& start) {
  if (call.naming == FileNaming::descriptor ||
      (call.path == 0 && call.null_path_names_fd && call.fd != AT_FDCWD)) {
    if (call.naming != FileNaming::descriptor && call.flags != 0) return EINVAL;
    call.naming = FileNaming::descriptor;
    start.from.reset(copy_descriptor(tgid, call.fd));
    if (start.from.get() < 0) return errno == EBADF ? EBADF : EPERM;
    return 0;
  }
  std::size_t length = 0;
  if (const int error = read_string(tid, call.path, given_path, sizeof given_path, length);
      error != 0) {
    return error;
  }
  if (length == 0 && !call.empty_path) return ENOENT;
  const OwnName own = own_name(given_path);
  start.rest = own.place == OwnPlace::none ? given_path : own.rest;
  start.own_link =
      own.place != OwnPlace::none && own.place != OwnPlace::entries && start.rest[0] == '\0';
  switch (own.place) {
    case OwnPlace::none:
      if (given_path[0] == '/') {
        // An absolute path starts from the caller's root, not this
        // process's.
        start.from.reset(open_caller_entry(tgid, tid, true, "root"));
        start.resolve = RESOLVE_IN_ROOT;
      } else if (call.fd == AT_FDCWD) {
        start.from.reset(open_caller_entry(tgid, tid, true, "cwd"));
      } else {
        start.from.reset(copy_descriptor(tgid, call.fd));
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

}  // namespace

Verdict judge_attribute_call(int listener, const AttributeCall& row,
                             const seccomp_notif& notification,
                             const WritableGrants& grants) noexcept {
  // Another architecture numbers its calls otherwise: the confinement's own
  // filter kills those, and none is answered here.
  if (notification.data.arch != kNativeArch) return Verdict{.error = ENOSYS};
  Call call;
  if (const int error = decode(row, notification.data, call); error != 0) {
    return Verdict{.error = error};
  }
  const auto tid = static_cast<pid_t>(notification.pid);
  const pid_t tgid = thread_group_of(tid);
  if (tgid <= 0) return Verdict{.error = ESRCH};
  Given given;
  if (const int error = read_given(tid, call, given); error != 0) return Verdict{.error = error};
  if (changes_nothing(given)) return Verdict{};
  Start start;
  if (const int error = find_start(tgid, tid, call, start); error != 0) {
    return Verdict{.error = error};
  }
  // Whatever was read or taken above was the caller's only if its call is
  // still waiting: once it has gone, its ids may be another's.
  if (listener >= 0 && ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notification.id) != 0) {
    return Verdict{.error = ESRCH};
  }

  util::OwnedDescriptor opened;
  int target = start.from.get();
  if (start.own_link && !call.follow) return Verdict{.error = EPERM};
  if (start.rest[0] != '\0') {
    opened.reset(open_as_named(start.from.get(), start.rest, call.follow, start.resolve));
    if (opened.get() < 0) {
      // A link of /proc's own on the way, or a way out of the caller's
      // /proc folder: refused as what the caller may not reach. ENOSYS:
      // a kernel that cannot look a path up so is refused everything.
      const bool refused = errno == ELOOP || errno == EXDEV || errno == ENOSYS;
      return Verdict{.error = refused ? EPERM : errno};
    }
    target = opened.get();
  }
  if (!may_change(target, grants)) return Verdict{.error = EPERM};
  return perform(call, given, target, call.naming == FileNaming::descriptor);
}

namespace {

// The canonical names of the grants, and the lists that point into them.
constexpr int kMostGrants = 1024;
constexpr std::size_t kGrantStorage = 256 * 1024;
char grant_names[kGrantStorage];
const char* granted_folders[kMostGrants];
const char* granted_files[kMostGrants];

// Keeps the canonical name of `path` at `used` in the storage: 0, ENOENT
// when it does not exist (or, `no_link`, a link stands on its path), or an
// errno.
int keep_canonical_name(const char* path, bool no_link, std::size_t& used, const char*& kept) {
  if (path == nullptr || path[0] != '/') return EINVAL;
  const int fd =
      no_link ? open_with_no_link(AT_FDCWD, path, O_PATH) : ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? ENOENT : errno;
  char* out = grant_names + used;
  const std::size_t room = kGrantStorage - used;
  const ssize_t got = ::readlink(FdName(fd).text, out, room);
  const int error = errno;
  ::close(fd);
  if (got <= 0) return error;
  if (static_cast<std::size_t>(got) >= room) return E2BIG;
  out[got] = '\0';
  used += static_cast<std::size_t>(got) + 1;
  kept = out;
  return 0;
}

// Fills `kept` from `names`, leaving out those that do not exist.
int keep_canonical_names(const char* const* names, int count, bool no_link, const char** kept,
                         std::size_t& used, int& kept_count) {
  kept_count = 0;
  if (count < 0) return EINVAL;
  if (count > kMostGrants) return E2BIG;
  for (int i = 0; i < count; ++i) {
    const int error = keep_canonical_name(names[i], no_link, used, kept[kept_count]);
    if (error == ENOENT) continue;
    if (error != 0) return error;
    ++kept_count;
  }
  return 0;
}

}  // namespace

int prepare_writable_grants(const char* const* folders, int folder_count, const char* const* files,
                            int file_count, bool folders_with_no_link,
                            WritableGrants& grants) noexcept {
  grants = WritableGrants{};
  std::size_t used = 0;
  int folders_kept = 0;
  int files_kept = 0;
  if (const int error = keep_canonical_names(folders, folder_count, folders_with_no_link,
                                             granted_folders, used, folders_kept);
      error != 0) {
    return error;
  }
  if (const int error =
          keep_canonical_names(files, file_count, false, granted_files, used, files_kept);
      error != 0) {
    return error;
  }
  grants = WritableGrants{.folders = granted_folders,
                          .folder_count = folders_kept,
                          .files = granted_files,
                          .file_count = files_kept};
  return 0;
}

}  // namespace zembric::platform::supervisor
