#pragma once
// Kernel confinement of a child process and all it starts: which folders it
// may read (and run programs from) and which it may change, and whether it
// may make Unix sockets. On Linux the folders are a Landlock ruleset and the
// socket bar a seccomp filter; both are built in the parent before the fork
// (PreparedConfinement) and put on in the child right before its exec, with
// plain system calls only. The kernel keeps them across every exec and on
// every descendant, and no descendant can take them off.
//
// Everything not granted is refused: a path outside the readable and
// writable folders cannot be opened, listed or run. Tracing processes outside
// the confinement is refused by Landlock, and signals and abstract Unix
// sockets as far as its ABI can say so. What no Landlock covers (the calls
// that change another process's limits, priority or scheduling) and the
// signals of older ABIs are kept in by a user and PID namespace of the
// program's own, or else by its supervisor's judgement (ProcessIsolation).
// Nor does Landlock cover the calls that change a file's mode, owner, times
// or extended attributes: in a mount namespace of its own every mount but
// its writable places is read-only to the program; elsewhere the supervisor
// makes those calls for it, and only on files it may write.
// The child holds no capability, also when started by root: it has its
// user's file rights and no more. It cannot reach the kernel's
// keyrings (add_key, request_key and keyctl fail with EPERM). Its tree gets generous bounds: a
// process count (below), and each process may write as much memory of its own as the machine has
// (reserved address space does not count; a sanitizer's shadow does).

#include <linux/filter.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/confinement_steps.hpp"
#include "platform/hidden_paths.hpp"

namespace zembric::platform {

struct Confinement {
  // Read, list and run programs beneath each folder (a single file: read it).
  std::vector<std::filesystem::path> readable;
  // All of that and create, change, rename and remove beneath each folder.
  std::vector<std::filesystem::path> writable;
  // Single files written to as well as read (a device such as /dev/null).
  std::vector<std::filesystem::path> writable_files;
  // Files and folders inside the writable folders that stay as they are
  // for the whole run (what decides the commands run here next): where the
  // child has a mount namespace of its own, each is bound read-only over
  // itself, so that no write, rename or removal of it gets through.
  // Reached with no link followed; one not there, or a link, is left out.
  std::vector<std::filesystem::path> kept = {};
  // Names inside them kept from being made (a new hook): where the child
  // has no namespace of its own, or where this holds any, its supervisor
  // refuses each call that writes, makes, renames or removes what `kept`
  // or these name.
  std::vector<std::filesystem::path> kept_not_there = {};
  // Each folder of `readable` and `writable` is reached with no link
  // followed on its path: a grant recorded where it lay, which a link put
  // on its path since (to home, say) must not carry elsewhere; such a
  // folder is granted nothing. Otherwise links lead where they point (the
  // system's /bin). Single files are reached as named either way (a hook's
  // output file named through a link).
  bool folders_with_no_link = false;
  // socket(AF_UNIX, ...) fails with EACCES, so the child reaches no daemon
  // of this machine over its sockets. A connected pair of stream or
  // sequenced sockets stays (programs use one with their own children); a
  // datagram pair, which could send to any socket of the machine by name,
  // is refused too.
  bool no_unix_sockets = true;
  // The child's tree may start processes (threads count) until its user
  // runs this many more than the whole machine ran when the child started.
  // The kernel counts a user's processes, not one tree's, and never root's.
  unsigned processes_beyond_now = 4096;

  friend bool operator==(const Confinement&, const Confinement&) = default;
};

// The Landlock ABI the kernel offers; 0 when it offers none. The tests make
// this process see an older kernel by setting the variable below to a lower
// ABI (1 or more).
inline constexpr const char* kOlderLandlockAbiVariable = "ZEMBRIC_TEST_LANDLOCK_ABI";
int kernel_landlock_abi();

// What keeps a confined program's tree from reaching the processes outside
// it (its supervisor, the daemon, the user's other programs) by any call
// that names a process: a signal, a pidfd, another's limits, priority or
// scheduling.
enum class ProcessIsolation {
  // A user and PID namespace of its own, with its supervisor outside: it
  // cannot name a process outside.
  own_namespaces,
  // Where the kernel refuses this user namespaces: a system call filter
  // hands each such call to the supervisor, which lets through only those
  // aimed at the program's own tree.
  supervisor_judges,
  // Neither: the kernel refuses this user namespaces and has no filter that
  // hands calls to another process. A call that names another process by
  // its id is refused, but signals are not kept in (but by Landlock's
  // scope), nor the calls that change a file's attributes.
  none,
};
ProcessIsolation kernel_process_isolation();
// The tests make this process see a kernel that refuses it namespaces (as
// Ubuntu's AppArmor does by default) by setting this variable to 1.
inline constexpr const char* kNoUserNamespacesVariable = "ZEMBRIC_TEST_NO_USER_NAMESPACES";
// With that, the tests make the supervisor judge no call by name, as a
// kernel without the hand-over would, by setting this variable to 1: what
// the guard keeps is then left to its put-back, whose work they show.
inline constexpr const char* kNoNameJudgeVariable = "ZEMBRIC_TEST_NO_NAME_JUDGE";
// Whether the supervisor judges the calls by name where it judges the
// calls that name another process.
bool supervisor_judges_names();

// Whether a Confinement can be applied here: the kernel has Landlock and the
// socket filter knows this machine's architecture. Without it a spawn that
// asks for confinement fails.
bool kernel_confinement_available();

// A grant in /proc, which a run with a /proc of its own (its own PID
// namespace's, mounted over the machine's) needs again on that mount: the
// kernel's rules hold for the files they were made for.
struct ProcGrant {
  // Relative to /proc ("" for /proc itself).
  std::string beneath;
  std::uint64_t rights = 0;
};

// A Confinement made ready for the child: the ruleset's descriptor and the
// filter program. Preparing opens every folder that exists (one missing is
// left out); it throws util::Error when the kernel cannot confine.
class PreparedConfinement {
 public:
  static PreparedConfinement prepare(const Confinement& confinement);
  // A ruleset alone that keeps `hidden` from being read or run and leaves
  // the child everything else (hidden_paths.hpp): no filter, no limits.
  // Throws util::Error when the kernel (its Landlock ABI `abi`) offers none.
  static PreparedConfinement prepare_hiding(const HiddenPaths& hidden,
                                            int abi = kernel_landlock_abi());

  PreparedConfinement(PreparedConfinement&&) noexcept;
  PreparedConfinement& operator=(PreparedConfinement&&) noexcept;
  ~PreparedConfinement();

  // In the child between fork and exec: async-signal-safe, allocates
  // nothing. Returns 0, or the errno of the step that failed.
  int apply_in_child() const noexcept;
  // The ruleset's descriptor, which must stay open until then; -1 for none.
  int descriptor() const noexcept { return ruleset_fd_; }
  // The filter program; nothing for none.
  const sock_fprog* filter_program() const noexcept;
  // The bounds of the program's tree.
  const TreeLimits& limits() const noexcept { return limits_; }
  // The ruleset's grants in /proc, by their canonical names.
  const std::vector<ProcGrant>& proc_grants() const noexcept { return proc_grants_; }

 private:
  struct Filter;
  PreparedConfinement() = default;
  int ruleset_fd_ = -1;
  std::unique_ptr<Filter> filter_;
  TreeLimits limits_;
  std::vector<ProcGrant> proc_grants_;
};

}  // namespace zembric::platform
