#pragma once
// How long a question to the person on the user's machine may take, and how
// long each party waits for an answer that may hold one.
//
// The person's hook may answer "ask": once it has ended, the user's machine
// asks the person whether the call goes on, and the hook's answer leaves only
// with theirs. So whoever waits for a hook's answer waits past the hook's own
// time-out for as long as that question may take, and a margin more for the
// answer's way back: the donor for the user's machine, the MCP bridge for
// the donor a margin longer still. The person's answer within the time their
// question shows then reaches the agent, and a user's machine that never
// answers is still given up on. A question about one of the person's MCP
// servers is waited for the same way, with no hook run before it.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zembric::protocol {

using namespace std::chrono_literals;

// How long the person has to answer a question put to them on the user's
// machine; the question shows what is left of it.
inline constexpr std::chrono::milliseconds kPersonQuestionWait = 20s;
// What each party waits beyond the party it waits for: the answer's way back.
inline constexpr std::chrono::milliseconds kAnswerWayBack = 10s;
// The longest a hook runs, whatever time-out its settings give it.
inline constexpr std::chrono::milliseconds kLongestHookRun = 60s;

// How long a hook with the time-out `timeout_ms` (as its catalog entry gives
// it) runs at most.
constexpr std::chrono::milliseconds hook_run_limit(std::uint32_t timeout_ms) {
  return std::min(std::chrono::milliseconds(timeout_ms), kLongestHookRun);
}

// From the hook's request reaching the user's machine, by when its answer
// leaves there: the hook's run, then the person's question.
inline constexpr std::chrono::milliseconds kHookAnswerPastRun = kPersonQuestionWait;
// Past the hook's run limit, what the donor waits for the user's machine,
// and what the MCP bridge waits for the donor.
inline constexpr std::chrono::milliseconds kDonorHookWaitPastRun =
    kHookAnswerPastRun + kAnswerWayBack;
inline constexpr std::chrono::milliseconds kBridgeHookWaitPastRun =
    kDonorHookWaitPastRun + kAnswerWayBack;

// The donor's wait for the answer of a hook run whose time-out is `timeout_ms`.
constexpr std::chrono::milliseconds donor_hook_wait(std::uint32_t timeout_ms) {
  return hook_run_limit(timeout_ms) + kDonorHookWaitPastRun;
}

// A question about one of the person's MCP servers: the time the bridge asks
// the donor to wait for its answer, and the bridge's own wait.
inline constexpr std::chrono::milliseconds kPermissionAnswerWait =
    kPersonQuestionWait + kAnswerWayBack;
inline constexpr std::chrono::milliseconds kBridgePermissionWait =
    kPermissionAnswerWait + kAnswerWayBack;

static_assert(kHookAnswerPastRun < kDonorHookWaitPastRun &&
              kDonorHookWaitPastRun < kBridgeHookWaitPastRun);
static_assert(kPersonQuestionWait < kPermissionAnswerWait &&
              kPermissionAnswerWait < kBridgePermissionWait);

}  // namespace zembric::protocol
