#pragma once
// The system calls by which a process changes another that it names by id
// (its resource limits, priority, I/O priority, scheduling, memory
// placement) and which no Landlock ABI covers, and how a system call filter
// judges them. Shared by the confinement's own filter, where nothing else
// keeps a confined tree from them, and by the supervisor program
// (src/platform/supervisor/), which judges them itself: only plain
// declarations, no allocation.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>

namespace zembric::platform {

struct ProcessCall {
  std::uint32_t number;
  // The argument that names the process (or group, or user): 0 means the
  // caller itself (its group, its user).
  std::uint32_t target_argument;
  // The value of the first argument by which the call reaches every
  // process of the user, which no judgement can narrow to one tree; -1 for
  // none.
  std::int32_t whole_user = -1;
  // The value of the first argument by which the target is a process
  // group; -1 for none.
  std::int32_t group = -1;
};

// ioprio_set's "who" kinds, from the kernel's ioprio.h.
inline constexpr std::int32_t kIoprioWhoProcess = 1;
inline constexpr std::int32_t kIoprioWhoGroup = 2;
inline constexpr std::int32_t kIoprioWhoUser = 3;

inline constexpr ProcessCall kProcessCalls[] = {
    {__NR_prlimit64, 0},
    {__NR_setpriority, 1, PRIO_USER, PRIO_PGRP},
    {__NR_ioprio_set, 1, kIoprioWhoUser, kIoprioWhoGroup},
    {__NR_sched_setaffinity, 0},
    {__NR_sched_setscheduler, 0},
    {__NR_sched_setparam, 0},
    {__NR_sched_setattr, 0},
    {__NR_migrate_pages, 0},
    {__NR_move_pages, 0},
};

// The statements that judge one call of kProcessCalls, the call's number in
// the accumulator: the caller itself is allowed, the whole user and every
// other target answered by `other`. A call of another number falls through
// to the statement after them, its number still in the accumulator.
inline constexpr std::size_t kProcessCallStatements = 7;
inline constexpr void process_call_statements(const ProcessCall& call, std::uint32_t other,
                                              sock_filter* out) noexcept {
  constexpr std::uint16_t kEqual = BPF_JMP | BPF_JEQ | BPF_K;
  constexpr std::uint16_t kLoad = BPF_LD | BPF_W | BPF_ABS;
  const auto argument = [](std::uint32_t index) {
    // An int or a pid_t: its low word is all the kernel reads.
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
  };
  // A call without a whole-user kind compares its first argument with a
  // value it never holds as a kind (the number is for a process there).
  const auto whole_user =
      call.whole_user < 0 ? 0xFFFFFFFFU : static_cast<std::uint32_t>(call.whole_user);
  out[0] = sock_filter{kEqual, 0, 6, call.number};
  out[1] = sock_filter{kLoad, 0, 0, argument(0)};
  out[2] = sock_filter{kEqual, 3, 0, whole_user};
  out[3] = sock_filter{kLoad, 0, 0, argument(call.target_argument)};
  out[4] = sock_filter{kEqual, 0, 1, 0};
  out[5] = sock_filter{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW};
  out[6] = sock_filter{BPF_RET | BPF_K, 0, 0, other};
}

inline constexpr std::size_t kProcessCallsStatements =
    kProcessCallStatements * (sizeof kProcessCalls / sizeof kProcessCalls[0]);

// Every call of kProcessCalls, as above, into `out` (kProcessCallsStatements).
inline constexpr void process_calls_statements(std::uint32_t other, sock_filter* out) noexcept {
  for (const auto& call : kProcessCalls) {
    process_call_statements(call, other, out);
    out += kProcessCallStatements;
  }
}

}  // namespace zembric::platform
