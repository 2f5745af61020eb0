#pragma once
// Landlock bounds what a confined program may open, not the calls that
// change a file's mode, owner, times or extended attributes: without a
// judge, the program could chmod, touch or tag any file of its user's. Where
// the program cannot have a mount namespace of its own, a system call filter
// hands each of those calls to the supervisor, which performs it itself when
// the file lies where the program may write and refuses it otherwise.
//
// The caller's memory (the path, the times, the attribute's name and value)
// may be changed by another of its threads between the supervisor's look
// and the kernel's own read, and its descriptors swapped: a judged call is
// therefore never let go on. The supervisor reads each argument once, opens
// the file itself, judges the file it holds and performs the call on that
// handle. Part of the supervisor program: the C library alone, nothing
// allocated.
//
// It reaches only what the caller could name: a path is looked up from the
// caller's own root, working folder or descriptor, and through none of the
// links /proc keeps of processes (their roots, working folders and
// descriptors), which it would follow with its own reach into another
// process's mount namespace; /proc/self and /proc/thread-self are the
// caller's own places. And the file it holds is judged by a name that finds
// that same file in its own namespace.

#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cstdint>

#include "platform/supervisor/judged_call.hpp"

namespace zembric::platform::supervisor {

// Newer than some C library headers; the same numbers on every
// architecture.
#ifdef __NR_fchmodat2
inline constexpr int kFchmodat2 = __NR_fchmodat2;
#else
inline constexpr int kFchmodat2 = 452;
#endif
#ifdef __NR_setxattrat
inline constexpr int kSetxattrat = __NR_setxattrat;
#else
inline constexpr int kSetxattrat = 463;
#endif
#ifdef __NR_removexattrat
inline constexpr int kRemovexattrat = __NR_removexattrat;
#else
inline constexpr int kRemovexattrat = 466;
#endif

// What a call changes. `answered_as_absent`: a call handed over that is
// answered ENOSYS, as by a kernel that lacks it; the C library then falls
// back to the others.
enum class AttributeChange : std::uint8_t {
  mode,
  owner,
  times,
  set_attribute,
  remove_attribute,
  answered_as_absent
};

// How a call names its file, always from its first argument on; what it
// gives for the change follows.
enum class FileNaming : std::uint8_t {
  // A path, from the caller's working folder when relative; following a
  // final link or not.
  path,
  path_no_follow,
  // A directory descriptor of the caller's and a path from it.
  at,
  // A descriptor of the caller's on the file itself.
  descriptor,
};

// The form in which a call gives the times to set.
enum class TimesForm : std::uint8_t { timespecs, timevals, utimbuf };

struct AttributeCall {
  std::uint32_t number;
  FileNaming naming;
  AttributeChange change;
  // After the change's own arguments: the *at calls' flags.
  bool at_flags = false;
  TimesForm times = TimesForm::timespecs;
};

// The calls the judge below answers: every one that changes a file's mode,
// owner, times or extended attributes (those by name only where the
// architecture has them).
inline constexpr AttributeCall kAttributeCalls[] = {
#ifdef __NR_chmod
    {__NR_chmod, FileNaming::path, AttributeChange::mode},
#endif
#ifdef __NR_chown
    {__NR_chown, FileNaming::path, AttributeChange::owner},
#endif
#ifdef __NR_lchown
    {__NR_lchown, FileNaming::path_no_follow, AttributeChange::owner},
#endif
#ifdef __NR_utime
    {__NR_utime, FileNaming::path, AttributeChange::times, false, TimesForm::utimbuf},
#endif
#ifdef __NR_utimes
    {__NR_utimes, FileNaming::path, AttributeChange::times, false, TimesForm::timevals},
#endif
#ifdef __NR_futimesat
    {__NR_futimesat, FileNaming::at, AttributeChange::times, false, TimesForm::timevals},
#endif
    {__NR_fchmod, FileNaming::descriptor, AttributeChange::mode},
    {__NR_fchmodat, FileNaming::at, AttributeChange::mode},
    {kFchmodat2, FileNaming::at, AttributeChange::mode, true},
    {__NR_fchown, FileNaming::descriptor, AttributeChange::owner},
    {__NR_fchownat, FileNaming::at, AttributeChange::owner, true},
    {__NR_utimensat, FileNaming::at, AttributeChange::times, true, TimesForm::timespecs},
    {__NR_setxattr, FileNaming::path, AttributeChange::set_attribute},
    {__NR_lsetxattr, FileNaming::path_no_follow, AttributeChange::set_attribute},
    {__NR_fsetxattr, FileNaming::descriptor, AttributeChange::set_attribute},
    {__NR_removexattr, FileNaming::path, AttributeChange::remove_attribute},
    {__NR_lremovexattr, FileNaming::path_no_follow, AttributeChange::remove_attribute},
    {__NR_fremovexattr, FileNaming::descriptor, AttributeChange::remove_attribute},
    {kSetxattrat, FileNaming::at, AttributeChange::answered_as_absent},
    {kRemovexattrat, FileNaming::at, AttributeChange::answered_as_absent},
};

// Answers one call of the tree that changes a file's mode, owner, times or
// extended attributes, `row` its row of kAttributeCalls: performed here,
// on the file the caller named, when that file lies where the tree may
// write (beneath a folder of `grants`, or one of its files); refused with
// EPERM otherwise, and with the kernel's own errno where the kernel would
// refuse it. `call.pid` is the calling thread's id. `listener` is the
// notification descriptor the call came from: the call's id is checked
// there once all of the caller's state has been taken, so that nothing is
// performed for a caller that has gone (its id may be another process's by
// then). Only tests pass -1, for a call they made up themselves.
Verdict judge_attribute_call(int listener, const AttributeCall& row, const seccomp_notif& call,
                             const WritableGrants& grants) noexcept;

// Fills `grants` from the folder and file names given (absolute, as
// granted): each is opened and its canonical name kept in static storage;
// a name that does not exist is left out, and so, `folders_with_no_link`,
// is a folder a link stands on the path of (it is opened with no link
// followed). A later call replaces what an earlier one filled. Returns 0
// or an errno (then `grants` is left empty). Called once, at the
// supervisor's start.
int prepare_writable_grants(const char* const* folders, int folder_count, const char* const* files,
                            int file_count, bool folders_with_no_link,
                            WritableGrants& grants) noexcept;

}  // namespace zembric::platform::supervisor
