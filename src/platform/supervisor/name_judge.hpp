#pragma once
// Where the program has no mount namespace of its own, nothing binds what
// the guard keeps (git's configuration, hooks, attributes, the programs
// they start) read-only over itself, and Landlock lets the program change
// anything beneath its writable folders: the guard could only put a kept
// file back after the command, while the person's own git may already
// have run what the command planted. So a system call filter hands the
// supervisor each call that writes, makes, renames or removes a file by
// its name; the supervisor refuses it when the name is kept (as a
// read-only bind would: EROFS for a write or a new name, EBUSY for a
// rename or removal), and otherwise performs it itself, on the folder it
// resolved as the caller names it, where Landlock would let the caller.
//
// As with the attribute judge, a judged call never goes on: the caller's
// memory is read once, and the call performed on what the supervisor
// holds. The supervisor judges one call at a time and the tree's every
// change of a name comes through here, so what it found when it looked
// stays so when it acts, but for what the person changes meanwhile. Part
// of the supervisor program: the C library alone, nothing allocated.

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cstdint>

#include "platform/supervisor/judged_call.hpp"

namespace zembric::platform::supervisor {

// What a call does to the name it is given.
enum class NameChange : std::uint8_t {
  // open, openat, creat: a write, a truncation or a new file.
  open,
  truncate,
  rename,
  // unlink and unlinkat (AT_REMOVEDIR: rmdir).
  unlink,
  rmdir,
  mkdir,
  link,
  symlink,
  mknod,
  // openat2: its flags lie in memory the filter cannot read, so every
  // openat2 would come here; it is answered ENOSYS, as by a kernel that
  // lacks it, and its callers fall back to openat.
  answered_as_absent,
};

// The flags of an open that change something: the filter hands over an
// open only with one of them (O_TMPFILE needs write access too).
inline constexpr std::uint32_t kChangingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

struct NameCall {
  std::uint32_t number;
  NameChange change;
  // Each name is given as a folder descriptor and a path (the *at calls).
  bool at = false;
  // The argument that holds an open's flags, which the filter tests; -1
  // for a call handed over whatever its arguments.
  int flags_argument = -1;
};

// Every call that writes, makes, renames or removes a file by its name
// (those without *at only where the architecture has them).
inline constexpr NameCall kNameCalls[] = {
#ifdef __NR_open
    {__NR_open, NameChange::open, false, 1},
#endif
#ifdef __NR_creat
    {__NR_creat, NameChange::open},
#endif
#ifdef __NR_rename
    {__NR_rename, NameChange::rename},
#endif
#ifdef __NR_unlink
    {__NR_unlink, NameChange::unlink},
#endif
#ifdef __NR_rmdir
    {__NR_rmdir, NameChange::rmdir},
#endif
#ifdef __NR_mkdir
    {__NR_mkdir, NameChange::mkdir},
#endif
#ifdef __NR_link
    {__NR_link, NameChange::link},
#endif
#ifdef __NR_symlink
    {__NR_symlink, NameChange::symlink},
#endif
#ifdef __NR_mknod
    {__NR_mknod, NameChange::mknod},
#endif
    {__NR_openat, NameChange::open, true, 2},
    {__NR_openat2, NameChange::answered_as_absent, true},
    {__NR_truncate, NameChange::truncate},
    {__NR_renameat, NameChange::rename, true},
    {__NR_renameat2, NameChange::rename, true},
    {__NR_unlinkat, NameChange::unlink, true},
    {__NR_mkdirat, NameChange::mkdir, true},
    {__NR_linkat, NameChange::link, true},
    {__NR_symlinkat, NameChange::symlink, true},
    {__NR_mknodat, NameChange::mknod, true},
};

// Answers one call of the tree that writes, makes, renames or removes a
// file by name, `row` its row of kNameCalls: refused when a name it
// changes is kept (`grants.kept`) or lies in a kept folder, or (a rename)
// holds a kept place; refused as Landlock refuses it where the tree may
// not write; performed here otherwise, an open's descriptor given to the
// caller, and what it makes given the caller's umask (this process's own
// is made 0). `listener`: as for judge_attribute_call; tests pass -1.
Verdict judge_name_call(int listener, const NameCall& row, const seccomp_notif& call,
                        const WritableGrants& grants) noexcept;

// Fills `grants.kept` from the places given (absolute), each by its
// folder's canonical name (as given where that folder is not there) and
// its own, sorted; allocated here, for the supervisor's life. Returns 0 or
// an errno. Called once, at the supervisor's start.
int prepare_kept_names(const char* const* kept, int count, WritableGrants& grants) noexcept;

}  // namespace zembric::platform::supervisor
