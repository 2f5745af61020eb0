#include "platform/supervisor/signal_judge.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fd_passing.hpp"

namespace zembric::platform::supervisor {

namespace {

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) {
  return sock_filter{code, 0, 0, k};
}
constexpr sock_filter jump_if(std::uint32_t call, std::uint8_t yes) {
  return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, yes, 0, call};
}

constexpr sock_filter jump(std::uint32_t value, std::uint8_t yes, std::uint8_t no) {
  return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, yes, no, value};
}

// A file's owner is sent SIGIO (or the signal F_SETSIG names) when the file
// is ready: owned by a process outside the tree, any pipe would signal it.
// The owner cannot be judged when the signal goes, so no owner is set.
constexpr std::uint32_t kOwnerRefused = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// The command of fcntl and ioctl: an int, whose low word is all the kernel
// reads.
constexpr std::uint32_t kSecondArgument = offsetof(seccomp_data, args) + sizeof(std::uint64_t);

// The calls judged, each a jump to the notification; those that set a
// file's owner, a jump to their refusal. No architecture is checked here:
// the confinement's own filter kills a call of another one, and the kernel
// takes the strictest answer of all filters.
constexpr sock_filter kJudged[] = {
    statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    jump_if(__NR_kill, 15),
    jump_if(__NR_tkill, 14),
    jump_if(__NR_tgkill, 13),
    jump_if(__NR_rt_sigqueueinfo, 12),
    jump_if(__NR_rt_tgsigqueueinfo, 11),
    jump_if(__NR_pidfd_open, 10),
    jump_if(__NR_pidfd_send_signal, 9),
    jump(__NR_fcntl, 0, 3),
    statement(BPF_LD | BPF_W | BPF_ABS, kSecondArgument),
    jump(F_SETOWN, 7, 0),
    jump(F_SETOWN_EX, 6, 4),
    jump(__NR_ioctl, 0, 3),
    statement(BPF_LD | BPF_W | BPF_ABS, kSecondArgument),
    jump(FIOSETOWN, 3, 0),
    jump(SIOCSPGRP, 2, 0),
    statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    statement(BPF_RET | BPF_K, kOwnerRefused),
};

// An int argument as the kernel reads it: the low word.
int int_argument(std::uint64_t value) {
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

struct StatLine {
  pid_t parent = 0;
  pid_t group = 0;
};

// The parent and process group of `pid` (a thread's: its process's), from
// /proc; false when it is gone.
bool read_stat(pid_t pid, StatLine& out) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "pid (name) S parent group ...": the name may hold anything, so the
  // fields are read from its last ')'; the first 512 bytes hold them.
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* end = std::strrchr(text, ')');
  if (end == nullptr) return false;
  char state = 0;
  int parent = 0;
  int group = 0;
  if (std::sscanf(end + 1, " %c %d %d", &state, &parent, &group) != 3) return false;
  out.parent = parent;
  out.group = group;
  return true;
}

enum class Place { inside, outside, gone };

// Whether `pid` is a process (or thread) of the tree below this supervisor,
// walking up through its parents. A parent that ended while it was walked
// could have had its id taken by a process of the tree; its child would
// then have been adopted by another, so every link is read again at the end.
Place place_of(pid_t pid) {
  constexpr int kDeepest = 1024;
  static pid_t children[kDeepest];
  static pid_t parents[kDeepest];
  const pid_t self = ::getpid();
  if (pid <= 0) return Place::gone;
  if (pid == self) return Place::outside;
  int depth = 0;
  pid_t current = pid;
  for (;;) {
    StatLine stat;
    if (!read_stat(current, stat)) return depth == 0 ? Place::gone : Place::outside;
    if (stat.parent == self) break;
    if (stat.parent <= 1 || depth == kDeepest) return Place::outside;
    children[depth] = current;
    parents[depth] = stat.parent;
    ++depth;
    current = stat.parent;
  }
  for (int i = 0; i < depth; ++i) {
    StatLine stat;
    if (!read_stat(children[i], stat) || stat.parent != parents[i]) return Place::outside;
  }
  return Place::inside;
}

// A process group is the tree's when its members are: the program starts
// in a session of its own, which only the tree's processes can join.
Place place_of_group(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return Place::outside;
  Place place = Place::gone;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    StatLine stat;
    if (!read_stat(static_cast<pid_t>(pid), stat) || stat.group != group) continue;
    if (place_of(static_cast<pid_t>(pid)) != Place::inside) {
      place = Place::outside;
      break;
    }
    place = Place::inside;
  }
  ::closedir(proc);
  return place;
}

struct Verdict {
  bool go_on = false;
  int error = 0;
  long long value = 0;
};

Verdict verdict_for(Place place) {
  switch (place) {
    case Place::inside:
      return Verdict{.go_on = true};
    case Place::gone:
      return Verdict{.error = ESRCH};
    case Place::outside:
      break;
  }
  return Verdict{.error = EPERM};
}

Verdict judge_kill(int target) {
  // The caller's own group: in the tree's sessions.
  if (target == 0) return Verdict{.go_on = true};
  // Every process the caller may signal: not only the tree's.
  if (target == -1) return Verdict{.error = EPERM};
  if (target == INT_MIN) return Verdict{.error = ESRCH};
  if (target < 0) return verdict_for(place_of_group(-target));
  return verdict_for(place_of(target));
}

// The process a descriptor of this process refers to, from its fdinfo's
// "Pid:" line: -1 when it has ended, 0 when the descriptor is no pidfd.
pid_t pidfd_target(int fd) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const int info = ::open(path, O_RDONLY | O_CLOEXEC);
  if (info < 0) return 0;
  char text[1024];
  const ssize_t got = ::read(info, text, sizeof text - 1);
  ::close(info);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* line = std::strstr(text, "\nPid:");
  if (line == nullptr) return 0;
  const long pid = std::strtol(line + 5, nullptr, 10);
  return pid == 0 ? -1 : static_cast<pid_t>(pid);
}

// pidfd_send_signal names its target by a descriptor of the caller's, which
// another of its threads could swap between a look and the call: the
// supervisor takes its own copy, judges that and sends the signal itself.
Verdict judge_pidfd_signal(int listener, const seccomp_notif& call) {
  const int caller = static_cast<int>(::syscall(SYS_pidfd_open, call.pid, 0));
  if (caller < 0) return Verdict{.error = ESRCH};
  // The caller's id is another process's once it has gone.
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) != 0) {
    ::close(caller);
    return Verdict{.error = ESRCH};
  }
  const int copy =
      static_cast<int>(::syscall(SYS_pidfd_getfd, caller, int_argument(call.data.args[0]), 0));
  ::close(caller);
  if (copy < 0) return Verdict{.error = errno == EBADF ? EBADF : EPERM};
  Verdict verdict;
  const pid_t target = pidfd_target(copy);
  if (target == 0) {
    verdict.error = EBADF;
  } else if (target < 0) {
    verdict.error = ESRCH;
  } else if (const Place place = place_of(target); place != Place::inside) {
    verdict = verdict_for(place);
  } else if (::syscall(SYS_pidfd_send_signal, copy, 0, nullptr, 0) != 0) {
    // Ended since: the id judged may already be another's.
    verdict.error = errno;
  } else {
    siginfo_t info;
    const siginfo_t* given = nullptr;
    if (call.data.args[2] != 0) {
      iovec local{&info, sizeof info};
      iovec remote{reinterpret_cast<void*>(call.data.args[2]), sizeof info};
      if (::process_vm_readv(call.pid, &local, 1, &remote, 1, 0) !=
          static_cast<ssize_t>(sizeof info)) {
        ::close(copy);
        return Verdict{.error = EFAULT};
      }
      given = &info;
    }
    if (::syscall(SYS_pidfd_send_signal, copy, int_argument(call.data.args[1]), given,
                  static_cast<unsigned>(call.data.args[3])) != 0) {
      verdict.error = errno;
    }
  }
  ::close(copy);
  return verdict;
}

Verdict judge(int listener, const seccomp_notif& call) {
  const auto& args = call.data.args;
  int target = 0;
  switch (call.data.nr) {
    case __NR_kill:
      return judge_kill(int_argument(args[0]));
    case __NR_pidfd_send_signal:
      return judge_pidfd_signal(listener, call);
    case __NR_tkill:
    case __NR_rt_sigqueueinfo:
    case __NR_pidfd_open:
      target = int_argument(args[0]);
      break;
    case __NR_tgkill:
    case __NR_rt_tgsigqueueinfo:
      // The thread the signal goes to; the kernel checks it is the
      // process's.
      target = int_argument(args[1]);
      break;
    default:
      return Verdict{.error = ENOSYS};
  }
  if (target <= 0) return Verdict{.error = EINVAL};
  return verdict_for(place_of(target));
}

}  // namespace

int hand_signals_to_supervisor(int channel) noexcept {
  const sock_fprog program{static_cast<unsigned short>(sizeof kJudged / sizeof kJudged[0]),
                           const_cast<sock_filter*>(kJudged)};
  const int listener = static_cast<int>(
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) return errno;
  const int error = send_descriptor(channel, listener);
  ::close(listener);
  return error;
}

bool judge_one_call(int listener) noexcept {
  // The kernel's structures may be larger than this program's headers
  // know; sized once from what it says.
  static seccomp_notif* call = nullptr;
  static seccomp_notif_resp* answer = nullptr;
  static std::size_t call_size = 0;
  static std::size_t answer_size = 0;
  if (call == nullptr) {
    seccomp_notif_sizes sizes{};
    if (::syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return false;
    call_size = sizes.seccomp_notif > sizeof *call ? sizes.seccomp_notif : sizeof *call;
    answer_size =
        sizes.seccomp_notif_resp > sizeof *answer ? sizes.seccomp_notif_resp : sizeof *answer;
    call = static_cast<seccomp_notif*>(std::calloc(1, call_size));
    answer = static_cast<seccomp_notif_resp*>(std::calloc(1, answer_size));
    if (call == nullptr || answer == nullptr) return false;
  }
  std::memset(call, 0, call_size);
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0) {
    // The caller was interrupted before it was taken; anything else: the
    // listener is done with.
    return errno == ENOENT || errno == EINTR;
  }
  const Verdict verdict = judge(listener, *call);
  std::memset(answer, 0, answer_size);
  answer->id = call->id;
  if (verdict.go_on) {
    answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else {
    answer->error = -verdict.error;
    answer->val = verdict.value;
  }
  // ENOENT: the caller is gone meanwhile.
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, answer);
  return true;
}

}  // namespace zembric::platform::supervisor
