#pragma once
// The supervisor's one table of the calls it judges: one row per system
// call, from which both the filter that hands the calls over
// (call_judge.cpp) and the judge each is given to are made, so that no call
// can be handed over without a judge, nor judged without being handed over.
// Its rows come from the four kinds of call: those that change a file's
// attributes (attribute_judge.hpp), those that write, make, rename or
// remove a file by its name (name_judge.hpp), those that signal a process
// or take a pidfd of one (below), and those that change another process's
// limits, priority or scheduling (process_calls.hpp). Part of the supervisor
// program: static data alone.

#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "platform/process_calls.hpp"
#include "platform/supervisor/attribute_judge.hpp"
#include "platform/supervisor/name_judge.hpp"

namespace zembric::platform::supervisor {

// How a call handed over is judged.
enum class Judgement : std::uint8_t {
  // It changes a file's mode, owner, times or extended attributes: made
  // here on a file of the writable grants (judge_attribute_call). Handed
  // over always; every other kind only where the program has no namespace
  // of its own, but those by name also where a kept name is not there yet.
  attribute,
  // It writes, makes, renames or removes a file by its name: refused where
  // the name is kept, else made here (judge_name_call).
  name,
  // kill: its target argument names a process, a group (negative), the
  // caller's group (0) or every process the caller may signal (-1).
  kill,
  // Its target argument names a process or thread, which must be the
  // tree's.
  named_process,
  // pidfd_send_signal: its target argument is a pidfd of the caller's.
  pidfd_signal,
  // A call of kProcessCalls: the filter lets the caller itself through,
  // and the supervisor judges every other target (`process` is its row).
  process_call,
};

struct JudgedCall {
  std::uint32_t number = 0;
  Judgement judgement = Judgement::attribute;
  // The argument that names the process, thread, group or pidfd; an
  // attribute call's arguments are read as its row of kAttributeCalls says.
  std::uint32_t target_argument = 0;
  const ProcessCall* process = nullptr;
  // An attribute call's row of kAttributeCalls.
  const AttributeCall* attribute = nullptr;
  // A call by name's row of kNameCalls.
  const NameCall* name = nullptr;
};

// Every call that signals a process or takes a pidfd of one.
inline constexpr JudgedCall kSignalCalls[] = {
    {__NR_kill, Judgement::kill, 0},
    {__NR_tkill, Judgement::named_process, 0},
    // The thread the signal goes to; the kernel checks it is the process's.
    {__NR_tgkill, Judgement::named_process, 1},
    {__NR_rt_sigqueueinfo, Judgement::named_process, 0},
    {__NR_rt_tgsigqueueinfo, Judgement::named_process, 1},
    {__NR_pidfd_open, Judgement::named_process, 0},
    {__NR_pidfd_send_signal, Judgement::pidfd_signal, 0},
};

inline constexpr std::size_t kJudgedCallCount = std::size(kAttributeCalls) + std::size(kNameCalls) +
                                                std::size(kSignalCalls) + std::size(kProcessCalls);

struct CallTable {
  JudgedCall rows[kJudgedCallCount];
};

inline constexpr CallTable judged_calls() noexcept {
  CallTable table{};
  std::size_t at = 0;
  for (const auto& call : kAttributeCalls) {
    table.rows[at++] = {
        .number = call.number, .judgement = Judgement::attribute, .attribute = &call};
  }
  for (const auto& call : kNameCalls) {
    table.rows[at++] = {.number = call.number, .judgement = Judgement::name, .name = &call};
  }
  for (const auto& call : kSignalCalls) table.rows[at++] = call;
  for (const auto& call : kProcessCalls) {
    table.rows[at++] = {.number = call.number,
                        .judgement = Judgement::process_call,
                        .target_argument = call.target_argument,
                        .process = &call};
  }
  return table;
}

inline constexpr CallTable kJudgedCalls = judged_calls();

// Each call in one row alone: the filter's answer and the judge are the
// row's.
inline constexpr bool each_call_once() noexcept {
  for (std::size_t i = 0; i < kJudgedCallCount; ++i) {
    for (std::size_t j = i + 1; j < kJudgedCallCount; ++j) {
      if (kJudgedCalls.rows[i].number == kJudgedCalls.rows[j].number) return false;
    }
  }
  return true;
}
static_assert(each_call_once(), "a system call in two rows of the supervisor's table");

// The row of a call's number; nullptr for a call the supervisor does not
// judge.
inline const JudgedCall* judged_call(int number) noexcept {
  for (const auto& row : kJudgedCalls.rows) {
    if (static_cast<int>(row.number) == number) return &row;
  }
  return nullptr;
}

}  // namespace zembric::platform::supervisor
