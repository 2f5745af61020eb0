#include "platform/supervisor/call_judge.hpp"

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
#include "platform/process_calls.hpp"
#include "platform/supervisor/attribute_judge.hpp"
#include "platform/supervisor/call_table.hpp"
#include "platform/supervisor/name_judge.hpp"
#include "util/owned_descriptor.hpp"

namespace zembric::platform::supervisor {

namespace {

// A file's owner is sent SIGIO (or the signal F_SETSIG names) when the file
// is ready: owned by a process outside the tree, any pipe would signal it.
// The owner cannot be judged when the signal goes, so no owner is set.
constexpr std::uint32_t kOwnerRefused = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr std::uint32_t kNotify = SECCOMP_RET_USER_NOTIF;
constexpr std::uint16_t kEqual = BPF_JMP | BPF_JEQ | BPF_K;
constexpr std::uint16_t kLoad = BPF_LD | BPF_W | BPF_ABS;
// The command of fcntl and ioctl: an int, whose low word is all the kernel
// reads.
constexpr std::uint32_t kSecondArgument = offsetof(seccomp_data, args) + sizeof(std::uint64_t);

// What the filter holds beside the table's rows: the statement that loads
// the call's number, those of each call whose owner is refused (see
// owner_refused) and the three answers at its end.
constexpr std::size_t kOwnerRefusedStatements = 4;
constexpr std::size_t kOwnerRefusedJumps = 3;
constexpr std::size_t kOwnerRefusedCalls = 2;
constexpr std::size_t kAnswers = 3;

// A row handed over is one statement that jumps to an answer; a process
// call's row is kProcessCallStatements, which jump within themselves.
constexpr std::size_t rows_handed_over() noexcept {
  std::size_t count = 0;
  for (const auto& call : kJudgedCalls.rows) count += call.judgement != Judgement::process_call;
  return count;
}
constexpr std::size_t kProcessCallRows = kJudgedCallCount - rows_handed_over();

// An open is handed over only with a flag that changes something: its row
// is the call's statement, one that loads its flags and one that tests
// them, which jumps to either answer.
constexpr bool flags_tested(const JudgedCall& call) noexcept {
  return call.judgement == Judgement::name && call.name->flags_argument >= 0;
}
constexpr std::size_t rows_flags_tested() noexcept {
  std::size_t count = 0;
  for (const auto& call : kJudgedCalls.rows) count += flags_tested(call);
  return count;
}
constexpr std::size_t kFlagTestedRows = rows_flags_tested();

constexpr std::size_t kMostStatements = 1 + rows_handed_over() + 2 * kFlagTestedRows +
                                        kProcessCallRows * kProcessCallStatements +
                                        kOwnerRefusedCalls * kOwnerRefusedStatements + kAnswers;
constexpr std::size_t kMostJumps =
    rows_handed_over() + kFlagTestedRows + kOwnerRefusedCalls * kOwnerRefusedJumps;

// A jump's offset is 8 bits, and the farthest runs from the second
// statement, the first that jumps, to the last.
static_assert(kMostStatements - 3 <= UINT8_MAX, "a jump of the judged filter past its 8 bits");

// The filter, made when the program is built (constinit below): nothing is
// done for it in the program's process before its exec. A statement's jump
// to one of the three answers at its end is patched once those are placed;
// a statement or a jump past its arrays fails the build. No architecture
// is checked here: the confinement's own filter kills a call of another
// one, and the kernel takes the strictest answer of all filters.
class JudgedFilter {
 public:
  constexpr JudgedFilter(bool process_calls, bool names) noexcept {
    add(sock_filter{kLoad, 0, 0, offsetof(seccomp_data, nr)});
    for (const auto& call : kJudgedCalls.rows) {
      if (call.judgement == Judgement::attribute) {
        handed_over(call.number);
      } else if (call.judgement == Judgement::name ? !names : !process_calls) {
        continue;
      } else if (flags_tested(call)) {
        handed_over_when_changing(call.number,
                                  static_cast<std::uint32_t>(call.name->flags_argument));
      } else if (call.judgement == Judgement::process_call) {
        process_call_statements(*call.process, kNotify, statements_ + length_);
        length_ += kProcessCallStatements;
      } else {
        handed_over(call.number);
      }
    }
    if (process_calls) {
      owner_refused(__NR_fcntl, F_SETOWN, F_SETOWN_EX);
      owner_refused(__NR_ioctl, FIOSETOWN, SIOCSPGRP);
    }
    place(Answer::allow, SECCOMP_RET_ALLOW);
    place(Answer::notify, kNotify);
    place(Answer::refuse, kOwnerRefused);
  }

  sock_fprog program() noexcept { return sock_fprog{length_, statements_}; }
  constexpr std::size_t length() const noexcept { return length_; }
  constexpr std::size_t jumps() const noexcept { return patch_count_; }

 private:
  enum class Answer { allow, notify, refuse };
  struct Patch {
    unsigned short at;
    bool when_true;
    Answer answer;
  };

  constexpr void add(sock_filter statement) noexcept { statements_[length_++] = statement; }
  constexpr void jump(std::uint32_t value, Answer if_true) noexcept {
    patches_[patch_count_++] = Patch{length_, true, if_true};
    add(sock_filter{kEqual, 0, 0, value});
  }
  constexpr void handed_over(std::uint32_t call) noexcept { jump(call, Answer::notify); }
  // An open whose flags (argument `flags`, an int) change nothing goes on:
  // a read needs no judge.
  constexpr void handed_over_when_changing(std::uint32_t call, std::uint32_t flags) noexcept {
    add(sock_filter{kEqual, 0, 2, call});
    add(sock_filter{
        kLoad, 0, 0,
        static_cast<std::uint32_t>(offsetof(seccomp_data, args) + flags * sizeof(std::uint64_t))});
    patches_[patch_count_++] = Patch{length_, true, Answer::notify};
    patches_[patch_count_++] = Patch{length_, false, Answer::allow};
    add(sock_filter{BPF_JMP | BPF_JSET | BPF_K, 0, 0, kChangingOpenFlags});
  }
  // The call's command (its second argument) is one of two that set an
  // owner: refused; any other command is allowed.
  constexpr void owner_refused(std::uint32_t call, std::uint32_t one,
                               std::uint32_t other) noexcept {
    add(sock_filter{kEqual, 0, 3, call});
    add(sock_filter{kLoad, 0, 0, kSecondArgument});
    jump(one, Answer::refuse);
    jump(other, Answer::refuse);
    patches_[patch_count_++] =
        Patch{static_cast<unsigned short>(length_ - 1), false, Answer::allow};
  }
  constexpr void place(Answer answer, std::uint32_t action) noexcept {
    for (unsigned i = 0; i < patch_count_; ++i) {
      const auto& patch = patches_[i];
      if (patch.answer != answer) continue;
      const auto offset = static_cast<std::uint8_t>(length_ - patch.at - 1);
      (patch.when_true ? statements_[patch.at].jt : statements_[patch.at].jf) = offset;
    }
    add(sock_filter{BPF_RET | BPF_K, 0, 0, action});
  }

  sock_filter statements_[kMostStatements]{};
  unsigned short length_ = 0;
  Patch patches_[kMostJumps]{};
  unsigned patch_count_ = 0;
};

// The counts above are the filter's own: none too small (the constinit
// filters below would not build) and none left unused.
static_assert(JudgedFilter(true, true).length() == kMostStatements &&
                  JudgedFilter(true, true).jumps() == kMostJumps,
              "the judged filter's arrays are not sized from its rows");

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
Verdict judge_pidfd_signal(int listener, const seccomp_notif& call, int pidfd) {
  // The calling thread's process: a pidfd names a process, not a thread.
  const pid_t process = thread_group_of(call.pid);
  const util::OwnedDescriptor caller(
      process > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, process, 0)) : -1);
  if (!caller) return Verdict{.error = ESRCH};
  if (!still_waiting(listener, call)) return Verdict{.error = ESRCH};
  const util::OwnedDescriptor copy(
      static_cast<int>(::syscall(SYS_pidfd_getfd, caller.get(), pidfd, 0)));
  if (!copy) return Verdict{.error = errno == EBADF ? EBADF : EPERM};
  const pid_t target = pidfd_target(copy.get());
  if (target == 0) return Verdict{.error = EBADF};
  if (target < 0) return Verdict{.error = ESRCH};
  if (const Place place = place_of(target); place != Place::inside) return verdict_for(place);
  // Ended since: the id judged may already be another's.
  if (::syscall(SYS_pidfd_send_signal, copy.get(), 0, nullptr, 0) != 0) {
    return Verdict{.error = errno};
  }
  siginfo_t info;
  const siginfo_t* given = nullptr;
  if (call.data.args[2] != 0) {
    iovec local{&info, sizeof info};
    iovec remote{reinterpret_cast<void*>(call.data.args[2]), sizeof info};
    if (::process_vm_readv(call.pid, &local, 1, &remote, 1, 0) !=
        static_cast<ssize_t>(sizeof info)) {
      return Verdict{.error = EFAULT};
    }
    given = &info;
  }
  if (::syscall(SYS_pidfd_send_signal, copy.get(), int_argument(call.data.args[1]), given,
                static_cast<unsigned>(call.data.args[3])) != 0) {
    return Verdict{.error = errno};
  }
  return Verdict{};
}

// A call of kProcessCalls: its target, a process or a group, must be the
// tree's; the whole user never is.
Verdict judge_process_call(const ProcessCall& known, const seccomp_notif& call) {
  const int kind = int_argument(call.data.args[0]);
  const int target = int_argument(call.data.args[known.target_argument]);
  if (known.whole_user >= 0 && kind == known.whole_user) return Verdict{.error = EPERM};
  if (target < 0) return Verdict{.error = EINVAL};
  // The caller itself (the filter lets it through, but a racing change of
  // the argument does not count here).
  if (target == 0) return Verdict{.go_on = true};
  if (known.group >= 0 && kind == known.group) return verdict_for(place_of_group(target));
  return verdict_for(place_of(target));
}

Verdict judge(int listener, const seccomp_notif& call, const WritableGrants& grants) {
  const JudgedCall* row = judged_call(call.data.nr);
  if (row == nullptr) return Verdict{.error = ENOSYS};
  const int target = int_argument(call.data.args[row->target_argument]);
  switch (row->judgement) {
    case Judgement::attribute:
      return judge_attribute_call(listener, *row->attribute, call, grants);
    case Judgement::name:
      return judge_name_call(listener, *row->name, call, grants);
    case Judgement::kill:
      return judge_kill(target);
    case Judgement::named_process:
      if (target <= 0) return Verdict{.error = EINVAL};
      return verdict_for(place_of(target));
    case Judgement::pidfd_signal:
      return judge_pidfd_signal(listener, call, target);
    case Judgement::process_call:
      return judge_process_call(*row->process, call);
  }
  return Verdict{.error = ENOSYS};
}

constinit JudgedFilter all_judged_filter(true, true);
constinit JudgedFilter all_but_names_judged_filter(true, false);
constinit JudgedFilter attributes_judged_filter(false, false);
constinit JudgedFilter attributes_and_names_judged_filter(false, true);

// The kernel's structures may be larger than this program's headers know:
// sized and allocated once, at the start.
seccomp_notif* received = nullptr;
seccomp_notif_resp* answer = nullptr;
std::size_t received_size = 0;
std::size_t answer_size = 0;

}  // namespace

int hand_calls_to_supervisor(int channel, bool process_calls, bool names) noexcept {
  JudgedFilter& filter =
      process_calls ? (names ? all_judged_filter : all_but_names_judged_filter)
                    : (names ? attributes_and_names_judged_filter : attributes_judged_filter);
  const sock_fprog program = filter.program();
  const int listener = static_cast<int>(
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) return errno;
  const int error = send_descriptor(channel, listener);
  ::close(listener);
  return error;
}

int prepare_judging() noexcept {
  seccomp_notif_sizes sizes{};
  if (::syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return errno;
  received_size = sizes.seccomp_notif > sizeof *received ? sizes.seccomp_notif : sizeof *received;
  answer_size =
      sizes.seccomp_notif_resp > sizeof *answer ? sizes.seccomp_notif_resp : sizeof *answer;
  received = static_cast<seccomp_notif*>(std::calloc(1, received_size));
  answer = static_cast<seccomp_notif_resp*>(std::calloc(1, answer_size));
  return received != nullptr && answer != nullptr ? 0 : ENOMEM;
}

bool judge_one_call(int listener, const WritableGrants& grants) noexcept {
  if (received == nullptr) return false;
  std::memset(received, 0, received_size);
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, received) != 0) {
    // The caller was interrupted before it was taken; anything else: the
    // listener is done with.
    return errno == ENOENT || errno == EINTR;
  }
  const Verdict verdict = judge(listener, *received, grants);
  if (verdict.descriptor >= 0) {
    // The open made here: the caller gets the descriptor as its result.
    seccomp_notif_addfd given{};
    given.id = received->id;
    given.flags = SECCOMP_ADDFD_FLAG_SEND;
    given.srcfd = static_cast<std::uint32_t>(verdict.descriptor);
    given.newfd_flags = verdict.close_on_exec ? O_CLOEXEC : 0;
    const bool sent = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &given) >= 0;
    const int error = errno;
    ::close(verdict.descriptor);
    // ENOENT: the caller is gone meanwhile; else it is told why it has none.
    if (sent || error == ENOENT) return true;
    std::memset(answer, 0, answer_size);
    answer->id = received->id;
    answer->error = -error;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, answer);
    return true;
  }
  std::memset(answer, 0, answer_size);
  answer->id = received->id;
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
