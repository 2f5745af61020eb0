#include "platform/supervisor/name_judge.hpp"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// As many links as the kernel follows on one path.
constexpr int kMostLinks = 40;

// One call, decoded from its number and arguments.
struct Call {
  NameChange change = NameChange::open;
  int fd = AT_FDCWD;
  std::uint64_t path = 0;
  // A rename's or link's new name; a symbolic link's is `path`, its
  // text `text`.
  int new_fd = AT_FDCWD;
  std::uint64_t new_path = 0;
  std::uint64_t text = 0;
  int flags = 0;
  mode_t mode = 0;
  dev_t device = 0;
  off_t length = 0;
};

// The next argument of a call, a folder descriptor first with `at`.
struct Arguments {
  const __u64* next;
  bool at;
  int folder() { return at ? int_argument(*next++) : AT_FDCWD; }
  std::uint64_t take() { return *next++; }
};

// Decodes one call from its row: 0, or the errno that answers it before
// anything of the caller's is read.
int decode(const NameCall& row, const seccomp_data& data, Call& call) {
  Arguments args{data.args, row.at};
  call.change = row.change;
  switch (row.change) {
    case NameChange::open:
      call.fd = args.folder();
      call.path = args.take();
      // creat: a new file, or an existing one emptied, written.
      call.flags =
          row.flags_argument < 0 ? O_CREAT | O_WRONLY | O_TRUNC : int_argument(args.take());
      call.mode = static_cast<mode_t>(args.take());
      return 0;
    case NameChange::truncate:
      call.path = args.take();
      call.length = static_cast<off_t>(args.take());
      return call.length < 0 ? EINVAL : 0;
    case NameChange::rename:
    case NameChange::link:
      call.fd = args.folder();
      call.path = args.take();
      call.new_fd = args.folder();
      call.new_path = args.take();
      if (row.at && row.number != __NR_renameat) call.flags = int_argument(args.take());
      if (row.change == NameChange::link &&
          (call.flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0) {
        return EINVAL;
      }
      return 0;
    case NameChange::unlink:
    case NameChange::rmdir:
      call.fd = args.folder();
      call.path = args.take();
      if (row.at) call.flags = int_argument(args.take());
      if ((call.flags & ~AT_REMOVEDIR) != 0) return EINVAL;
      if ((call.flags & AT_REMOVEDIR) != 0) call.change = NameChange::rmdir;
      return 0;
    case NameChange::mkdir:
    case NameChange::mknod:
      call.fd = args.folder();
      call.path = args.take();
      call.mode = static_cast<mode_t>(args.take());
      if (row.change == NameChange::mknod) call.device = static_cast<dev_t>(args.take());
      return 0;
    case NameChange::symlink:
      call.text = data.args[0];
      args.next = data.args + 1;
      call.fd = args.folder();
      call.path = args.take();
      return 0;
    case NameChange::answered_as_absent:
      break;
  }
  return ENOSYS;
}

// The caller's umask, from its status ("Umask:\t0022"): applied here to
// what is made for it.
int read_umask(pid_t tid, mode_t& mask) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/status", tid);
  const util::OwnedDescriptor status(::open(path, O_RDONLY | O_CLOEXEC));
  if (!status) return ESRCH;
  char text[1024];
  const ssize_t got = ::read(status.get(), text, sizeof text - 1);
  if (got <= 0) return ESRCH;
  text[got] = '\0';
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return ESRCH;
  mask = static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
  return 0;
}

// A name the caller gives, found as the kernel would find it: the folder
// that holds it and its last component, or, when it names a place itself
// (a descriptor of the caller's through /proc/self/fd, its folder, the
// root, "." or ".."), that place.
struct Named {
  util::OwnedDescriptor folder;
  char last[NAME_MAX + 2] = {};
  // `last` as the caller spelled it: a trailing slash asks for a folder.
  char spelled[NAME_MAX + 2] = {};
  util::OwnedDescriptor place;
  // The canonical names of the folder and of the name in it.
  char folder_name[PATH_MAX + 1] = {};
  std::size_t folder_length = 0;
  char name[PATH_MAX + NAME_MAX + 2] = {};
  std::size_t name_length = 0;
};

// Storage of the paths read from the caller; a link's text is copied
// over the path it was met on.
char first_path[PATH_MAX];
char second_path[PATH_MAX];
char link_text[PATH_MAX];

bool is_dot_or_dots(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Refused as the attribute judge refuses it: a link of /proc's own on the
// way, or a way out of the caller's /proc folder.
int lookup_error(int error) {
  return error == ELOOP || error == EXDEV || error == ENOSYS ? EPERM : error;
}

// Fills the canonical names of `named` from its folder.
int name_folder(Named& named) {
  std::size_t length = 0;
  const char* canonical = canonical_name(named.folder.get(), length);
  if (canonical == nullptr || canonical[0] != '/') return EPERM;
  std::memcpy(named.folder_name, canonical, length + 1);
  named.folder_length = length;
  const char* slash = length == 1 ? "" : "/";
  const int written =
      std::snprintf(named.name, sizeof named.name, "%s%s%s", canonical, slash, named.last);
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof named.name) return ENAMETOOLONG;
  named.name_length = static_cast<std::size_t>(written);
  return 0;
}

// Finds the name `path` (this process's copy of the caller's, which links
// met at its end overwrite) from the caller's folder descriptor `fd`,
// following a link at its end with `follow`: 0, or the errno that answers
// the call.
int find_name(pid_t tgid, pid_t tid, int fd, char* path, bool follow, Named& named) {
  util::OwnedDescriptor link_folder;
  for (int links = 0;; ++links) {
    Start start;
    if (link_folder && path[0] != '/') {
      // A relative link's text is looked up from the folder it lies in.
      start.from = static_cast<util::OwnedDescriptor&&>(link_folder);
      start.rest = path;
    } else if (const int error = start_of_path(tgid, tid, link_folder ? AT_FDCWD : fd, path, start);
               error != 0) {
      return error;
    }
    // Within `path`, this process's own copy.
    char* rest = const_cast<char*>(start.rest);
    std::size_t end = std::strlen(rest);
    const std::size_t length = end;
    while (end > 0 && rest[end - 1] == '/') --end;
    const bool trailing_slash = end < length;
    if (end == 0) {
      // The start itself: the root, or a place of the caller's own.
      named.place = static_cast<util::OwnedDescriptor&&>(start.from);
      return 0;
    }
    std::size_t begin = end;
    while (begin > 0 && rest[begin - 1] != '/') --begin;
    if (end - begin > NAME_MAX) return ENAMETOOLONG;
    std::memcpy(named.last, rest + begin, end - begin);
    named.last[end - begin] = '\0';
    std::snprintf(named.spelled, sizeof named.spelled, "%s%s", named.last,
                  trailing_slash ? "/" : "");
    if (begin == 0) {
      named.folder = static_cast<util::OwnedDescriptor&&>(start.from);
    } else {
      rest[begin] = '\0';
      named.folder.reset(open_as_named(start.from.get(), rest, true, start.resolve));
      if (!named.folder) return lookup_error(errno);
      struct stat folder {};
      if (::fstat(named.folder.get(), &folder) != 0) return errno;
      if (!S_ISDIR(folder.st_mode)) return ENOTDIR;
    }
    if (is_dot_or_dots(named.last)) {
      named.place.reset(open_as_named(named.folder.get(), named.last, false, 0));
      return named.place ? 0 : lookup_error(errno);
    }
    struct stat entry {};
    const bool is_link =
        ::fstatat(named.folder.get(), named.last, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(entry.st_mode);
    if (!is_link || !(follow || trailing_slash)) return name_folder(named);
    if (links == kMostLinks) return ELOOP;
    const ssize_t got =
        ::readlinkat(named.folder.get(), named.last, link_text, sizeof link_text - 2);
    if (got < 0) return errno;
    if (static_cast<std::size_t>(got) >= sizeof link_text - 2) return ENAMETOOLONG;
    link_text[got] = '\0';
    std::snprintf(path, PATH_MAX, "%s%s", link_text, trailing_slash ? "/" : "");
    link_folder = static_cast<util::OwnedDescriptor&&>(named.folder);
  }
}

// Reads the caller's path at `address` into `path` and finds it.
int read_and_find(pid_t tgid, pid_t tid, int fd, std::uint64_t address, char* path, bool follow,
                  Named& named) {
  std::size_t length = 0;
  if (const int error = read_string(tid, address, path, PATH_MAX, length); error != 0) {
    return error;
  }
  if (length == 0) return ENOENT;
  return find_name(tgid, tid, fd, path, follow, named);
}

// A prefix of a name looked up among the kept ones, which are sorted.
char looked_up[PATH_MAX + NAME_MAX + 2];

int compare_names(const void* one, const void* other) {
  return std::strcmp(*static_cast<const char* const*>(one),
                     *static_cast<const char* const*>(other));
}

// The first kept name not before `name`.
int first_not_before(const char* name, const WritableGrants& grants) {
  int low = 0;
  int high = grants.kept_count;
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (std::strcmp(grants.kept[middle], name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

bool kept_exactly(const char* name, const WritableGrants& grants) {
  const int at = first_not_before(name, grants);
  return at < grants.kept_count && std::strcmp(grants.kept[at], name) == 0;
}

// Whether the canonical `name` is kept, or lies in a kept folder: it, or
// one of the folders above it, is kept.
bool is_kept(const char* name, std::size_t length, const WritableGrants& grants) {
  if (grants.kept_count == 0 || length >= sizeof looked_up) return false;
  std::memcpy(looked_up, name, length);
  looked_up[length] = '\0';
  for (std::size_t end = length; end > 0; --end) {
    if (end != length && looked_up[end] != '/') continue;
    looked_up[end] = '\0';
    if (kept_exactly(looked_up, grants)) return true;
  }
  return false;
}

// Whether a kept place lies beneath the folder `name`: moved, it would go
// along, and another could be made in its place.
bool holds_kept(const char* name, std::size_t length, const WritableGrants& grants) {
  if (grants.kept_count == 0 || length + 2 > sizeof looked_up) return false;
  std::memcpy(looked_up, name, length);
  looked_up[length] = '/';
  looked_up[length + 1] = '\0';
  const int at = first_not_before(looked_up, grants);
  return at < grants.kept_count && std::strncmp(grants.kept[at], looked_up, length + 1) == 0;
}

// Whether names may be made and removed in the folder found: it lies
// beneath a writable folder.
bool may_change_names(const Named& named, const WritableGrants& grants) {
  return granted(named.folder_name, named.folder_length, grants);
}

Verdict answer(long result) {
  return result == 0 ? Verdict{} : Verdict{.error = errno};
}

// Whether the file `place` holds may be written: a pipe's, a socket's and
// the like may (Landlock does not bound them), one by a name only where
// it is granted and not kept. 0 or the errno.
int may_write(int place, const WritableGrants& grants) {
  std::size_t length = 0;
  const char* name = canonical_name(place, length);
  if (name == nullptr) return EACCES;
  if (name[0] != '/') return 0;
  if (is_kept(name, length, grants)) return EROFS;
  return granted(name, length, grants) ? 0 : EACCES;
}

Verdict opened(int fd, int flags) {
  if (fd < 0) return Verdict{.error = errno};
  return Verdict{.descriptor = fd, .close_on_exec = (flags & O_CLOEXEC) != 0};
}

// What the kernel answers a call that would make, remove or rename a place
// named by itself (".", a descriptor of the caller's through /proc).
int place_itself_error(NameChange change) {
  switch (change) {
    case NameChange::rmdir:
      return EINVAL;
    case NameChange::unlink:
      return EISDIR;
    case NameChange::rename:
      return EBUSY;
    default:
      return EEXIST;
  }
}

Verdict perform_open(const Call& call, Named& named, mode_t mask, const WritableGrants& grants) {
  const int flags = call.flags | O_CLOEXEC;
  const mode_t mode = call.mode & 07777 & ~mask;
  if ((call.flags & O_TMPFILE) == O_TMPFILE) {
    // A file with no name, in the folder named: made where the tree may
    // make files.
    if (!named.place) {
      named.place.reset(open_as_named(named.folder.get(), named.last, true, 0));
      if (!named.place) return Verdict{.error = lookup_error(errno)};
    }
    if (!may_change(named.place.get(), grants)) return Verdict{.error = EACCES};
    return opened(::openat(named.place.get(), ".", flags, mode), call.flags);
  }
  if (named.place) {
    if (const int error = may_write(named.place.get(), grants); error != 0) {
      return Verdict{.error = error};
    }
    return opened(::open(FdName(named.place.get()).text, flags, mode), call.flags);
  }
  struct stat entry {};
  if (::fstatat(named.folder.get(), named.last, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || (call.flags & O_CREAT) == 0) return Verdict{.error = errno};
    if (is_kept(named.name, named.name_length, grants)) return Verdict{.error = EROFS};
    if (!may_change_names(named, grants)) return Verdict{.error = EACCES};
  } else if (!S_ISLNK(entry.st_mode)) {
    // A link here is not followed (O_NOFOLLOW, O_EXCL): the kernel refuses it.
    if (is_kept(named.name, named.name_length, grants)) return Verdict{.error = EROFS};
    if (!granted(named.name, named.name_length, grants)) return Verdict{.error = EACCES};
  }
  return opened(::openat(named.folder.get(), named.spelled, flags, mode), call.flags);
}

Verdict perform_truncate(const Call& call, Named& named, const WritableGrants& grants) {
  if (!named.place) {
    named.place.reset(open_as_named(named.folder.get(), named.spelled, false, 0));
    if (!named.place) return Verdict{.error = lookup_error(errno)};
  }
  if (const int error = may_write(named.place.get(), grants); error != 0) {
    return Verdict{.error = error};
  }
  return answer(::truncate(FdName(named.place.get()).text, call.length));
}

// A new name the call makes: neither kept nor where the tree may not make
// one. 0 or the errno.
int may_make(const Call& call, const Named& named, const WritableGrants& grants) {
  if (named.place) return place_itself_error(call.change);
  if (is_kept(named.name, named.name_length, grants)) return EROFS;
  return may_change_names(named, grants) ? 0 : EACCES;
}

// A name the call removes or renames, or renames over.
int may_move(const Named& named, const WritableGrants& grants, NameChange change) {
  if (named.place) return place_itself_error(change);
  if (is_kept(named.name, named.name_length, grants)) return EBUSY;
  // A folder removed is empty, and takes nothing kept along: only a
  // rename's folder, from or to a kept place's, is refused.
  if (change == NameChange::rename && holds_kept(named.name, named.name_length, grants)) {
    return EBUSY;
  }
  return may_change_names(named, grants) ? 0 : EACCES;
}

// The file a link is made to, held: the caller's descriptor itself
// (AT_EMPTY_PATH), or the file it names. Refused where it is kept, since
// a change through the new name would change it, and where the tree may
// not change names (as Landlock refuses a link that would grant more).
int hold_link_source(Named& source, const WritableGrants& grants) {
  if (!source.place) {
    source.place.reset(open_as_named(source.folder.get(), source.spelled, false, 0));
    if (!source.place) return lookup_error(errno);
  }
  // A file made with O_TMPFILE has no name yet to be kept by: linking it
  // in is how it is given one.
  struct stat held {};
  if (::fstat(source.place.get(), &held) != 0) return errno;
  if (held.st_nlink == 0) return 0;
  std::size_t length = 0;
  const char* name = canonical_name(source.place.get(), length);
  if (name == nullptr || name[0] != '/') return EXDEV;
  if (is_kept(name, length, grants)) return EXDEV;
  return granted(name, length, grants) ? 0 : EXDEV;
}

// Reads and finds every name of the call, and whatever else it gives: 0 or
// the errno that answers it.
int take_call(pid_t tgid, pid_t tid, const Call& call, Named& first, Named& second, mode_t& mask) {
  if (call.change == NameChange::open || call.change == NameChange::mkdir ||
      call.change == NameChange::mknod) {
    if (const int error = read_umask(tid, mask); error != 0) return error;
  }
  switch (call.change) {
    case NameChange::open: {
      const bool follow =
          (call.flags & O_NOFOLLOW) == 0 && (call.flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
      return read_and_find(tgid, tid, call.fd, call.path, first_path, follow, first);
    }
    case NameChange::truncate:
      return read_and_find(tgid, tid, AT_FDCWD, call.path, first_path, true, first);
    case NameChange::unlink:
    case NameChange::rmdir:
    case NameChange::mkdir:
    case NameChange::mknod:
      return read_and_find(tgid, tid, call.fd, call.path, first_path, false, first);
    case NameChange::symlink: {
      std::size_t length = 0;
      if (const int error = read_string(tid, call.text, second_path, PATH_MAX, length);
          error != 0) {
        return error;
      }
      if (length == 0) return ENOENT;
      return read_and_find(tgid, tid, call.fd, call.path, first_path, false, first);
    }
    case NameChange::rename:
    case NameChange::link: {
      std::size_t length = 0;
      if (const int error = read_string(tid, call.path, first_path, PATH_MAX, length); error != 0) {
        return error;
      }
      if (length == 0 && (call.flags & AT_EMPTY_PATH) != 0 && call.change == NameChange::link) {
        first.place.reset(copy_descriptor(tgid, call.fd));
        if (!first.place) return errno == EBADF ? EBADF : EPERM;
      } else if (length == 0) {
        return ENOENT;
      } else if (const int error = find_name(tgid, tid, call.fd, first_path,
                                             (call.flags & AT_SYMLINK_FOLLOW) != 0, first);
                 error != 0) {
        return error;
      }
      return read_and_find(tgid, tid, call.new_fd, call.new_path, second_path, false, second);
    }
    case NameChange::answered_as_absent:
      break;
  }
  return ENOSYS;
}

Verdict perform(const Call& call, Named& first, Named& second, mode_t mask,
                const WritableGrants& grants) {
  switch (call.change) {
    case NameChange::open:
      return perform_open(call, first, mask, grants);
    case NameChange::truncate:
      return perform_truncate(call, first, grants);
    case NameChange::unlink:
    case NameChange::rmdir:
      if (const int error = may_move(first, grants, call.change); error != 0) {
        return Verdict{.error = error};
      }
      return answer(::unlinkat(first.folder.get(), first.spelled,
                               call.change == NameChange::rmdir ? AT_REMOVEDIR : 0));
    case NameChange::mkdir:
      if (const int error = may_make(call, first, grants); error != 0) {
        return Verdict{.error = error};
      }
      return answer(::mkdirat(first.folder.get(), first.spelled, call.mode & 07777 & ~mask));
    case NameChange::mknod:
      if (const int error = may_make(call, first, grants); error != 0) {
        return Verdict{.error = error};
      }
      return answer(::mknodat(first.folder.get(), first.spelled,
                              (call.mode & S_IFMT) | (call.mode & 07777 & ~mask), call.device));
    case NameChange::symlink:
      if (const int error = may_make(call, first, grants); error != 0) {
        return Verdict{.error = error};
      }
      return answer(::symlinkat(second_path, first.folder.get(), first.spelled));
    case NameChange::rename:
      if (const int error = may_move(first, grants, call.change); error != 0) {
        return Verdict{.error = error};
      }
      if (const int error = may_move(second, grants, call.change); error != 0) {
        return Verdict{.error = error};
      }
      return answer(::syscall(SYS_renameat2, first.folder.get(), first.spelled, second.folder.get(),
                              second.spelled, call.flags));
    case NameChange::link:
      if (const int error = may_make(call, second, grants); error != 0) {
        return Verdict{.error = error};
      }
      if (const int error = hold_link_source(first, grants); error != 0) {
        return Verdict{.error = error};
      }
      return answer(::linkat(AT_FDCWD, FdName(first.place.get()).text, second.folder.get(),
                             second.spelled, AT_SYMLINK_FOLLOW));
    case NameChange::answered_as_absent:
      break;
  }
  return Verdict{.error = ENOSYS};
}

}  // namespace

Verdict judge_name_call(int listener, const NameCall& row, const seccomp_notif& notification,
                        const WritableGrants& grants) noexcept {
  Caller caller;
  if (const int error = caller_of(notification, caller); error != 0) return Verdict{.error = error};
  Call call;
  if (const int error = decode(row, notification.data, call); error != 0) {
    return Verdict{.error = error};
  }
  Named first;
  Named second;
  mode_t mask = 0;
  if (const int error = take_call(caller.tgid, caller.tid, call, first, second, mask); error != 0) {
    return Verdict{.error = error};
  }
  if (!still_waiting(listener, notification)) return Verdict{.error = ESRCH};
  // The caller's umask is applied to what is made for it, not this
  // process's too (set here, not at the start: the program started with
  // this process's own).
  ::umask(0);
  return perform(call, first, second, mask, grants);
}

namespace {

// What an earlier call filled, freed by the next.
char* kept_storage = nullptr;
const char** kept_names = nullptr;

}  // namespace

int prepare_kept_names(const char* const* kept, int count, WritableGrants& grants) noexcept {
  std::free(kept_storage);
  std::free(static_cast<void*>(kept_names));
  kept_storage = nullptr;
  kept_names = nullptr;
  grants.kept = nullptr;
  grants.kept_count = 0;
  if (count <= 0) return count < 0 ? EINVAL : 0;
  // Each by its folder's canonical name (a folder met last is not looked up
  // again: the guard's list is sorted) and its own, at offsets of storage
  // that grows as needed; sorted at the end, to be looked up.
  auto* offsets = static_cast<std::size_t*>(std::malloc(sizeof(std::size_t) * count));
  std::size_t capacity = 64 * 1024;
  std::size_t used = 0;
  auto* storage = static_cast<char*>(std::malloc(capacity));
  kept_storage = storage;
  if (offsets == nullptr || storage == nullptr) return ENOMEM;
  static char folder[PATH_MAX];
  static char canonical[PATH_MAX];
  folder[0] = '\0';
  for (int i = 0; i < count; ++i) {
    const char* path = kept[i];
    const char* slash = path == nullptr ? nullptr : std::strrchr(path, '/');
    if (slash == nullptr || path[0] != '/' || slash[1] == '\0') return EINVAL;
    const auto folder_length = static_cast<std::size_t>(slash - path);
    if (folder_length >= sizeof folder) return ENAMETOOLONG;
    if (std::strncmp(folder, path, folder_length) != 0 || folder[folder_length] != '\0') {
      std::memcpy(folder, path, folder_length);
      folder[folder_length] = '\0';
      const util::OwnedDescriptor held(
          open_with_no_link(AT_FDCWD, folder_length == 0 ? "/" : folder, O_PATH));
      const ssize_t got =
          held ? ::readlink(FdName(held.get()).text, canonical, sizeof canonical) : -1;
      // A folder not there, or a link on its path: the name as given.
      if (got <= 0 || static_cast<std::size_t>(got) >= sizeof canonical) {
        std::memcpy(canonical, folder, folder_length + 1);
      } else {
        canonical[got] = '\0';
      }
      // The root's canonical name ends with its slash.
      if (std::strcmp(canonical, "/") == 0) canonical[0] = '\0';
    }
    const std::size_t needed = std::strlen(canonical) + std::strlen(slash) + 1;
    if (used + needed > capacity) {
      capacity = (used + needed) * 2;
      auto* grown = static_cast<char*>(std::realloc(storage, capacity));
      if (grown == nullptr) return ENOMEM;
      storage = grown;
      kept_storage = storage;
    }
    std::snprintf(storage + used, needed, "%s%s", canonical, slash);
    offsets[i] = used;
    used += needed;
  }
  kept_storage = storage;
  auto* names = static_cast<const char**>(std::malloc(sizeof(const char*) * count));
  if (names == nullptr) return ENOMEM;
  kept_names = names;
  for (int i = 0; i < count; ++i) names[i] = storage + offsets[i];
  std::free(offsets);
  std::qsort(names, static_cast<std::size_t>(count), sizeof *names, compare_names);
  grants.kept = names;
  grants.kept_count = count;
  return 0;
}

}  // namespace zembric::platform::supervisor
