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

// The oldest permission prompt no client has taken, with the whole seconds
// left before it is denied unanswered, waiting up to `timeout_ms` (at most
// 60 s) for one; 0 looks once. With `asker_id`, only a prompt of a
// delegation submitted under that id: two chats never take each other's
// questions. Never fails.
async::Task<std::optional<ipc::PendingPermissionPrompt>> next_pending_permission(
    UserDaemonState& state, const async::Clock& clock, std::uint32_t timeout_ms,
    std::optional<std::string> asker_id = std::nullopt);
// The same for context confirmations (without a time left: one that a client
// takes waits for its person); while it waits, and for a while after, the
// gate knows that someone can see its question.
async::Task<std::optional<ipc::PendingContextConfirm>> next_pending_context_confirm(
    UserDaemonState& state, const async::Clock& clock, std::uint32_t timeout_ms,
    std::optional<std::string> asker_id = std::nullopt);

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

// A client takes a question to show it to its person, and holds the call
// until the question ends: the answer says with what decision and what
// settled it. While a client holds a context question it waits for that
// person; the call's end before the question's (the client went away) is
// that person's no. A permission request keeps its time limit. Fails with
// "no pending permission prompt with call_id {} to take (answered, timed out
// or taken by another client)" or the same for a context confirm.
async::Task<ipc::QuestionOutcome> take_permission(UserDaemonState& state,
                                                  ipc::PermissionTakeParams params);
async::Task<ipc::QuestionOutcome> take_context_confirm(UserDaemonState& state,
                                                       ipc::ContextTakeParams params);

}  // namespace zembric::user
