#pragma once
// How a local client follows a delegation it submitted: the streamed output
// from a byte position on, with the done mark and the phase
// (`delegation.peek_output`), and the final result, awaited up to a time-out
// (`delegation.await_result`). Neither changes what the relay side stores;
// the wait only adds and removes its own waiter.

#include "async/runtime.hpp"
#include "ipc/params.hpp"
#include "ipc/results.hpp"
#include "user/user_ipc_services.hpp"

namespace zembric::user {

inline constexpr std::uint64_t kDefaultAwaitSecs = 300;

// Never fails; an unknown delegation has no output, is not done and has no
// phase.
ipc::DelegationOutputChunk peek_delegation_output(const UserDaemonState& state,
                                                  const ipc::DelegationPeekOutputParams& params);

// Never fails. "ready" with the result; "failed" when the relay side learnt
// that no result will come (the service's failure code, its end word, or
// "RESULT_UNREADABLE" for an answer that did not open) or when, after the
// wait was let go, the service reports "FAILED"; "pending" otherwise. A
// turn that lost the relay and times out is ready with the result the
// service kept for it, or failed with "NO_ANSWER" and ended.
async::Task<ipc::DelegationAwaitOutcome> await_delegation_result(
    const UserIpcContext& context, ipc::DelegationAwaitResultParams params);

// The service reported the delegation FAILED: unless its result is already
// here, a client waiting for it hears the service's failure code and reason
// now instead of waiting out its time-out for a result that will not come,
// and the delegation no longer keeps the daemon busy. Never fails; nothing
// happens when the service does not confirm the end.
async::Task<void> end_failed_delegation(std::shared_ptr<UserDaemonState> state, util::Uuid id);

}  // namespace zembric::user
