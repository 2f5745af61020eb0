#include "platform/supervisor/attribute_judge.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/limits.h>
#include <linux/openat2.h>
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
#include "platform/supervisor/caller_paths.hpp"
#include "util/owned_descriptor.hpp"

namespace zembric::platform::supervisor {

namespace {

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
  return start_of_path(tgid, tid, call.fd, given_path, start);
}

}  // namespace

Verdict judge_attribute_call(int listener, const AttributeCall& row,
                             const seccomp_notif& notification,
                             const WritableGrants& grants) noexcept {
  Caller caller;
  if (const int error = caller_of(notification, caller); error != 0) return Verdict{.error = error};
  Call call;
  if (const int error = decode(row, notification.data, call); error != 0) {
    return Verdict{.error = error};
  }
  Given given;
  if (const int error = read_given(caller.tid, call, given); error != 0) {
    return Verdict{.error = error};
  }
  if (changes_nothing(given)) return Verdict{};
  Start start;
  if (const int error = find_start(caller.tgid, caller.tid, call, start); error != 0) {
    return Verdict{.error = error};
  }
  if (!still_waiting(listener, notification)) return Verdict{.error = ESRCH};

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
