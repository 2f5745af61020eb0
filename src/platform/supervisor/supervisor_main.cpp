// zembric-supervisor: stands between the daemon and a program that must end
// whole (a relayed command, a hook, a confined server). The daemon starts it
// the way it starts any program (vfork and exec), so the daemon itself is
// never copied; it links the C library alone and allocates only at its
// start, before the program runs.
//
// It is a child subreaper: whatever the program leaves behind, double-forked
// into another session or not, is adopted by it rather than by init. When
// the program exits, or on SIGTERM (a time-out, a drop, or the daemon's
// death through the death signal the daemon armed before the exec), it kills
// its children until none is left and then exits as the program did.
//
// With kLaunchOwnNamespaces the program runs in a user and PID namespace of
// its own, the user and group mapped to themselves: it cannot name a
// process outside, this one included. In a mount namespace of its own too,
// it sees a /proc of that PID namespace where the kernel lets one be
// mounted: the machine's other processes and their command lines stay out
// of its sight. The namespace's first process is a small reaper of this
// program's, not the program: a PID namespace's first process ignores every
// signal it does not handle, which would change how the program's own
// `kill $$` or a child's SIGTERM works. When the program ends the reaper
// ends, and the kernel kills all that is left in the namespace.
//
// With kLaunchJudgeProcessCalls (no namespace to be had) the program runs in
// a session of its own, and each call of its tree that names another
// process is handed to this process to judge (call_judge.hpp). With
// kLaunchJudgeAttributes each call that changes a file's mode, owner, times
// or extended attributes is kept to the places the program may write: where
// the namespace's first process could make every other mount read-only
// (read_only_mounts.hpp), by the kernel, and the program hands none over;
// else each is handed to this process, which makes it itself where the
// program may write; it then holds no capability either, so what it does
// for the program it does with the program's rights.
//
// The supervisor itself is never confined (the program cannot reach it: the
// namespace or the judgement keeps it out) and not dumpable. What it needs to
// end the tree (the list of its children, its memory) it holds from its
// start: nothing the program does can take it away before the end.

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/confinement_steps.hpp"
#include "platform/fd_passing.hpp"
#include "platform/supervisor/attribute_judge.hpp"
#include "platform/supervisor/call_judge.hpp"
#include "platform/supervisor/name_judge.hpp"
#include "platform/supervisor/read_only_mounts.hpp"
#include "platform/supervisor_launch.hpp"

namespace {

using namespace zembric::platform;

[[noreturn]] void fail(ChildStep step, int error = errno) {
  const ChildFailure failure{step, error};
  (void)!::write(kSupervisorReportFd, &failure, sizeof failure);
  ::_exit(127);
}

// What the launch record says, its strings pointing into one buffer.
struct Launch {
  std::uint32_t flags = 0;
  sock_fprog filter{};
  TreeLimits limits;
  const char* program = nullptr;
  const char* folder = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  // The folders, then the single files, the program may write.
  char** writable = nullptr;
  int writable_folders = 0;
  int writable_files = 0;
  // The grants in /proc: their places relative to it, and their rights.
  char** proc_grants = nullptr;
  const std::uint64_t* proc_rights = nullptr;
  int proc_grant_count = 0;
  // Places inside the writable ones kept as they are (Confinement::kept).
  char** kept = nullptr;
  int kept_count = 0;
};

Launch read_launch() {
  struct stat info {};
  if (::fstat(kSupervisorLaunchFd, &info) != 0) fail(ChildStep::supervisor);
  const auto size = static_cast<std::size_t>(info.st_size);
  auto* bytes = static_cast<char*>(std::malloc(size + 1));
  if (bytes == nullptr) fail(ChildStep::supervisor, ENOMEM);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(kSupervisorLaunchFd, bytes + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(ChildStep::supervisor, n < 0 ? errno : EIO);
    got += static_cast<std::size_t>(n);
  }
  ::close(kSupervisorLaunchFd);
  bytes[size] = '\0';

  SupervisorLaunch head;
  if (size < sizeof head) fail(ChildStep::supervisor, EINVAL);
  std::memcpy(&head, bytes, sizeof head);
  const std::size_t filter_bytes = std::size_t{head.filter_length} * sizeof(sock_filter);
  const std::size_t rights_bytes = std::size_t{head.proc_grant_count} * sizeof(std::uint64_t);
  if (head.magic != kSupervisorLaunchMagic || size - sizeof head < filter_bytes ||
      size - sizeof head - filter_bytes < rights_bytes) {
    fail(ChildStep::supervisor, EINVAL);
  }
  Launch launch;
  launch.flags = head.flags;
  launch.limits.processes = rlimit{head.max_processes, head.max_processes};
  launch.limits.memory = rlimit{head.max_memory, head.max_memory};
  if (head.filter_length > 0) {
    auto* statements = static_cast<sock_filter*>(std::malloc(filter_bytes));
    if (statements == nullptr) fail(ChildStep::supervisor, ENOMEM);
    std::memcpy(statements, bytes + sizeof head, filter_bytes);
    launch.filter.len = static_cast<unsigned short>(head.filter_length);
    launch.filter.filter = statements;
  }
  if (head.proc_grant_count > 0) {
    auto* rights = static_cast<std::uint64_t*>(std::malloc(rights_bytes));
    if (rights == nullptr) fail(ChildStep::supervisor, ENOMEM);
    std::memcpy(rights, bytes + sizeof head + filter_bytes, rights_bytes);
    launch.proc_rights = rights;
  }
  // The strings, each ended by a NUL; the byte after the buffer is one too.
  char* next = bytes + sizeof head + filter_bytes + rights_bytes;
  char* const end = bytes + size;
  const auto take = [&]() -> char* {
    if (next >= end) fail(ChildStep::supervisor, EINVAL);
    char* text = next;
    next += std::strlen(text) + 1;
    return text;
  };
  launch.program = take();
  if (head.flags & kLaunchFolder) launch.folder = take();
  const auto list = [&](std::uint32_t count) {
    auto** out = static_cast<char**>(std::calloc(std::size_t{count} + 1, sizeof(char*)));
    if (out == nullptr) fail(ChildStep::supervisor, ENOMEM);
    for (std::uint32_t i = 0; i < count; ++i) out[i] = take();
    return out;
  };
  launch.argv = list(head.argument_count);
  launch.envp = list(head.environment_count);
  launch.writable = list(head.writable_folder_count + head.writable_file_count);
  launch.writable_folders = static_cast<int>(head.writable_folder_count);
  launch.writable_files = static_cast<int>(head.writable_file_count);
  launch.proc_grants = list(head.proc_grant_count);
  launch.proc_grant_count = static_cast<int>(head.proc_grant_count);
  launch.kept = list(head.kept_count);
  launch.kept_count = static_cast<int>(head.kept_count);
  return launch;
}

void reset_signal_dispositions() {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
}

// The program's own start: usual signal dispositions and mask, its folder,
// the confinement last (nothing before needs a right it withholds), the exec.
// `judge_channel` (-1 for none) takes the listener of its judged calls.
[[noreturn]] void start_program(const Launch& launch, int judge_channel) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(ChildStep::death_signal);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Its own session: kill(0, ...) and its group signals reach the tree's
  // processes alone, and no process outside can join its groups.
  if ((launch.flags & kLaunchJudgeProcessCalls) && ::setsid() < 0) fail(ChildStep::session);
  if (launch.folder != nullptr && ::chdir(launch.folder) != 0) fail(ChildStep::folder);
  const int ruleset = (launch.flags & kLaunchRuleset) ? kSupervisorRulesetFd : -1;
  int error = apply_confinement_steps(ruleset, launch.filter.len > 0 ? &launch.filter : nullptr,
                                      launch.limits);
  if (error == 0 && judge_channel >= 0) {
    error = supervisor::hand_calls_to_supervisor(judge_channel,
                                                 (launch.flags & kLaunchJudgeProcessCalls) != 0,
                                                 (launch.flags & kLaunchJudgeNames) != 0);
    ::close(judge_channel);
  }
  if (error != 0) fail(ChildStep::confinement, error);
  ::execve(launch.program, launch.argv, launch.envp);
  fail(ChildStep::exec);
}

// Signals every child of this process with SIGKILL, as `children` (this
// thread's /proc children list, opened at the start) lists them now; false
// when it cannot be read.
bool kill_children(int children) {
  if (::lseek(children, 0, SEEK_SET) != 0) return false;
  char buffer[512];
  pid_t pid = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t got = ::read(children, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(pid, SIGKILL);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) ::kill(pid, SIGKILL);
  return true;
}

// Ends this process the way the program ended, so the daemon reads the
// program's status from it.
[[noreturn]] void exit_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  ::sigaction(sig, &standard, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// Grants again, on the /proc just mounted, what the ruleset grants on the
// machine's: the kernel's rules hold for the files they were made for.
// Returns 0 or an errno.
int grant_own_proc(const Launch& launch) {
  if ((launch.flags & kLaunchRuleset) == 0) return 0;
  for (int i = 0; i < launch.proc_grant_count; ++i) {
    char path[PATH_MAX];
    const int length = std::snprintf(path, sizeof path, "/proc/%s", launch.proc_grants[i]);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return ENAMETOOLONG;
    const int place = ::open(path, O_PATH | O_CLOEXEC);
    // A place of the machine's /proc this one lacks (another process's).
    if (place < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    if (place < 0) return errno;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = launch.proc_rights[i];
    rule.parent_fd = place;
    const long added = ::syscall(__NR_landlock_add_rule, kSupervisorRulesetFd,
                                 LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int error = errno;
    ::close(place);
    if (added != 0) return error;
  }
  return 0;
}

// In the namespace's first process, with its capabilities there: a /proc of
// the namespace's own processes over the machine's, so that the program
// sees neither the machine's processes nor their command lines. The kernel
// refuses the mount where the machine's /proc is partly covered (some
// containers cover parts of it): then the program sees the machine's /proc
// as any program does, and nothing says otherwise. Whether it is mounted.
bool mount_own_proc(const Launch& launch) {
  // Nothing mounted here reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return false;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return false;
  }
  if (grant_own_proc(launch) == 0) return true;
  ::umount2("/proc", MNT_DETACH);
  return false;
}

// How many of the writable places, from the first, are reached with no
// link followed on their paths: the folders, or none.
int folders_with_no_link(const Launch& launch) {
  return (launch.flags & kLaunchFoldersWithNoLink) != 0 ? launch.writable_folders : 0;
}

// Where the program may be given mounts read-only outside its grants
// (read_only_mounts.hpp), which keep every file there as it is: then the
// channel of its judged calls is closed, and it hands none over, unless
// its calls by name are judged (a kept name not there yet). Only with
// a /proc of the namespace's own, through which no process outside can be
// reached (their roots would be the machine's writable mounts). Fails the
// start where the mounts were changed but could not all be put back.
void keep_attributes_by_mounts(const Launch& launch, int& judge_channel) {
  const int grants = launch.writable_folders + launch.writable_files;
  if (!supervisor::standard_streams_stay_in(launch.writable + launch.writable_folders,
                                            launch.writable_files)) {
    return;
  }
  bool changed = false;
  if (const int error =
          supervisor::make_mounts_read_only(launch.writable, grants, folders_with_no_link(launch),
                                            launch.kept, launch.kept_count, changed);
      error != 0) {
    if (changed) fail(ChildStep::namespaces, error);
    return;
  }
  if ((launch.flags & kLaunchJudgeNames) != 0) return;
  ::close(judge_channel);
  judge_channel = -1;
}

// The namespace's first process. It maps its user and group, mounts a /proc
// of its own where it has a mount namespace of its own (and there makes the
// mounts outside the program's grants read-only), starts the
// program (handing it `judge_channel`), reaps whatever is orphaned to it,
// and when the program ends writes its wait status to `status_fd` and
// exits: the kernel then kills everything left in the namespace.
[[noreturn]] void reap_in_namespace(const Launch& launch, uid_t uid, gid_t gid, bool own_mounts,
                                    int supervisor, int status_fd, int children,
                                    int judge_channel) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(ChildStep::death_signal);
  // The supervisor may have been killed before the death signal was armed.
  pollfd gone{supervisor, POLLIN, 0};
  if (::poll(&gone, 1, 0) != 0) ::_exit(127);
  ::close(supervisor);
  ::close(children);
  if (const int error = write_identity_maps(uid, gid); error != 0) {
    fail(ChildStep::namespaces, error);
  }
  if (own_mounts && mount_own_proc(launch) && judge_channel >= 0) {
    keep_attributes_by_mounts(launch, judge_channel);
  }
  // A session of its own: kill(0, ...) and the program's group signals stay
  // inside the namespace, away from the supervisor's group.
  if (::setsid() < 0) fail(ChildStep::session);
  const pid_t program = ::fork();
  if (program < 0) fail(ChildStep::supervisor);
  if (program == 0) start_program(launch, judge_channel);
  if (judge_channel >= 0) ::close(judge_channel);
  ::close(kSupervisorReportFd);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == program) {
      (void)!::write(status_fd, &status, sizeof status);
      ::_exit(0);
    }
    if (got < 0) ::_exit(127);
  }
}

// What judging the program's attribute calls needs, made at the start
// with kLaunchJudgeAttributes: the grants, and the channel over which the
// program sends the listener of its judged calls ({-1, -1} without).
void prepare_attribute_judging(const Launch& launch, supervisor::WritableGrants& grants,
                               int (&channel)[2]) {
  if ((launch.flags & kLaunchJudgeAttributes) == 0) return;
  if (const int error = supervisor::prepare_judging(); error != 0) {
    fail(ChildStep::supervisor, error);
  }
  if (const int error = supervisor::prepare_writable_grants(
          launch.writable, launch.writable_folders, launch.writable + launch.writable_folders,
          launch.writable_files, folders_with_no_link(launch) > 0, grants);
      error != 0) {
    fail(ChildStep::supervisor, error);
  }
  // Judged by name where no namespace binds them read-only, or where a name
  // is kept that is not there yet.
  if (const int error = (launch.flags & kLaunchJudgeNames) != 0
                            ? supervisor::prepare_kept_names(launch.kept, launch.kept_count, grants)
                            : 0;
      error != 0) {
    fail(ChildStep::supervisor, error);
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    fail(ChildStep::supervisor);
  }
}

// This process's child: the program, or the namespace's first process.
struct Started {
  pid_t first = -1;
  // The pipe on which the namespace's first process writes the program's
  // wait status; -1 without a namespace.
  int status_fd = -1;
};

// Starts the program, in namespaces of its own with kLaunchOwnNamespaces.
Started start_tree(const Launch& launch, const int (&channel)[2], int children) {
  Started started;
  if ((launch.flags & kLaunchOwnNamespaces) == 0) {
    started.first = ::fork();
    if (started.first < 0) fail(ChildStep::supervisor);
    if (started.first == 0) {
      if (channel[0] >= 0) ::close(channel[0]);
      start_program(launch, channel[1]);
    }
    return started;
  }
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) fail(ChildStep::supervisor);
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) fail(ChildStep::supervisor);
  // fork's semantics (no new stack), in new namespaces.
  // A mount namespace too, for a /proc of its own; where the kernel
  // refuses one (a limit on their number), the program still gets the
  // others, and sees the machine's /proc.
  const auto clone_with = [](unsigned long flags) {
    return static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWPID | flags | SIGCHLD,
                                        nullptr, nullptr, nullptr, nullptr));
  };
  bool own_mounts = true;
  started.first = clone_with(CLONE_NEWNS);
  if (started.first < 0) {
    own_mounts = false;
    started.first = clone_with(0);
  }
  if (started.first < 0) fail(ChildStep::namespaces);
  if (started.first == 0) {
    ::close(status_pipe[0]);
    if (channel[0] >= 0) ::close(channel[0]);
    reap_in_namespace(launch, uid, gid, own_mounts, self, status_pipe[1], children, channel[1]);
  }
  ::close(self);
  ::close(status_pipe[1]);
  started.status_fd = status_pipe[0];
  return started;
}

// The listener of the program's judged calls, once it has sent it: -1
// without a channel, or when none came (the program failed before it sent
// one, and its report says why; or its mounts keep its attributes and it
// hands nothing over).
int take_listener(const int (&channel)[2]) {
  if (channel[0] < 0) return -1;
  ::close(channel[1]);
  const int listener = receive_descriptor(channel[0]);
  ::close(channel[0]);
  return listener;
}

// Where it judges the program's attribute calls (a channel for their
// listener is open), what it does for them it does with the program's
// rights: a daemon run by root would otherwise lend them its own.
void judge_with_programs_rights(const int (&channel)[2]) {
  if (channel[0] < 0) return;
  if (const int error = drop_capabilities(); error != 0) fail(ChildStep::supervisor, error);
}

// How this process's child ended, as far as it was seen.
struct FirstEnd {
  bool ended = false;
  int status = 0;
};

// Judges the tree's calls until this process's child ends or SIGTERM comes.
FirstEnd supervise(pid_t first, int signals, int listener,
                   const supervisor::WritableGrants& grants) {
  FirstEnd end;
  for (;;) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (got == first) end = FirstEnd{true, status};
    }
    if (end.ended) return end;
    pollfd events[2] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(events, listener >= 0 ? 2 : 1, -1) < 0) continue;
    signalfd_siginfo info;
    bool ending = false;
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGTERM) ending = true;
    }
    if (ending) return end;
    if (listener < 0 || events[1].revents == 0) continue;
    // Hung up: no process of the tree is left to call.
    if ((events[1].revents & POLLIN) == 0 || !supervisor::judge_one_call(listener, grants)) {
      ::close(listener);
      listener = -1;
    }
  }
}

// Kills the tree until nothing is left to reap. From here on a judged call
// waits until its caller is killed. Each round kills the children there
// are; what they had started is adopted once they are gone, and killed in
// the next round.
FirstEnd end_tree(pid_t first, int children, FirstEnd end) {
  for (;;) {
    // Unreadable now (which nothing the tree may do causes): the program at
    // least, never this process's own group, this process among it.
    if (!kill_children(children) && !end.ended) ::kill(first, SIGKILL);
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return end;
    if (got == first) end = FirstEnd{true, status};
  }
}

}  // namespace

int main() {
  // All signals arrive blocked (the daemon's starting thread blocks them);
  // they stay blocked and are read from a signalfd.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  reset_signal_dispositions();
  // Closed by the program's exec; open in this process until it has started.
  ::fcntl(kSupervisorReportFd, F_SETFD, FD_CLOEXEC);
  if (::prctl(PR_SET_DUMPABLE, 0) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    fail(ChildStep::supervisor);
  }
  const Launch launch = read_launch();
  if (launch.flags & kLaunchRuleset) ::fcntl(kSupervisorRulesetFd, F_SETFD, FD_CLOEXEC);
  // What ends the tree at the end; without it nothing could.
  const int children = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (children < 0) fail(ChildStep::supervisor);
  supervisor::WritableGrants grants;
  int channel[2] = {-1, -1};
  prepare_attribute_judging(launch, grants, channel);

  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, SIGTERM);
  const int signals = ::signalfd(-1, &wake, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) fail(ChildStep::supervisor);

  const Started started = start_tree(launch, channel, children);
  judge_with_programs_rights(channel);
  const int listener = take_listener(channel);
  // The program has started (its exec closed its copy) or reported why not.
  ::close(kSupervisorReportFd);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);

  const FirstEnd end =
      end_tree(started.first, children, supervise(started.first, signals, listener, grants));
  if (started.status_fd >= 0) {
    // The reaper's own status says nothing: the program's is what it wrote.
    int program_status = 0;
    const bool told = ::read(started.status_fd, &program_status, sizeof program_status) ==
                      static_cast<ssize_t>(sizeof program_status);
    exit_like(told ? program_status : SIGKILL);
  }
  // A program never reaped was killed: the status of a death by SIGKILL.
  exit_like(end.ended ? end.status : SIGKILL);
}
