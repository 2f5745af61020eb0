#pragma once
// The local user's side of the two pending-question queues: long polls that
// show the oldest question, and the answers that reach the waiting producer.
// A "deny_forever" answer is also kept as the server's deny rule in
// mcp-policy.json, before the answer is delivered, so that the next request
// for that server is refused without asking.

#include <chrono>
#include <cstdint>
#include <optional>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "ipc/params.hpp"
#include "ipc/results.hpp"
#include "user/user_daemon_state.hpp"

namespace zembric::user {

// No long poll holds its connection longer.
inline constexpr std::chrono::milliseconds kLongestPendingWait{60000};

// The oldest permission prompt, waiting up to `timeout_ms` (at most 60 s) for
// one; 0 looks once. Never fails.
async::Task<std::optional<ipc::PendingPermissionPrompt>> next_pending_permission(
    UserDaemonState& state, const async::Clock& clock, std::uint32_t timeout_ms);
// The same for context confirmations; while it waits, and for a while after,
// the gate knows that someone can see its question.
async::Task<std::optional<ipc::PendingContextConfirm>> next_pending_context_confirm(
    UserDaemonState& state, const async::Clock& clock, std::uint32_t timeout_ms);

// Fails with "invalid permission decision '{}' — expected one of allow_once |
// allow_for_session | deny_once | deny_forever" (the queue untouched) or "no
// pending permission prompt with call_id {} (may have timed out or been
// answered already)".
async::Task<void> respond_permission(UserDaemonState& state, ipc::PermissionRespondParams params);
// Fails with "invalid context-confirm decision '{}' — expected one of approve |
// approve_once | reject" or "no pending context confirm with confirm_id {} (may
// have timed out or been answered already)". The reason goes nowhere.
async::Task<void> respond_context_confirm(UserDaemonState& state,
                                          ipc::ContextConfirmRespondParams params);

}  // namespace zembric::user
