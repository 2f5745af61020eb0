#pragma once
// The seam between the IPC server and the daemon mode it serves: one
// asynchronous operation per method. An operation does its work only when
// awaited and completes once, with its result or by throwing an error whose
// own message the client sees. The first six operations must be provided by
// every mode; the others default to refusing the call with the mode that
// serves it ("delegation.submit is only available in user mode"), except
// `idle_state` (nothing active) and `shutdown` ("shutdown not supported in
// this mode").
//
// One handler serves every connection at once: operations may run
// concurrently, so implementations keep mutable state behind their own
// locks, and an operation that waits holds up only its own connection.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "ipc/params.hpp"
#include "ipc/results.hpp"
#include "json/util_codecs.hpp"
#include "util/uuid.hpp"

namespace zembric::ipc {

class IpcHandler {
 public:
  virtual ~IpcHandler() = default;

  virtual async::Task<DaemonStatus> status() const = 0;
  virtual async::Task<void> pause() const = 0;
  virtual async::Task<void> resume() const = 0;
  virtual async::Task<std::vector<RecentTask>> recent_tasks() const = 0;
  virtual async::Task<DaemonSettings> settings_get() const = 0;
  virtual async::Task<void> settings_set(DaemonSettings settings) const = 0;

  virtual async::Task<DelegationSubmitResult> delegation_submit(
      DelegationSubmitParams params) const;
  virtual async::Task<DelegationAwaitOutcome> delegation_await_result(
      DelegationAwaitResultParams params) const;
  virtual async::Task<DelegationOutputChunk> delegation_peek_output(
      DelegationPeekOutputParams params) const;
  virtual async::Task<McpDispatchToolResult> mcp_dispatch_tool(McpDispatchToolParams params) const;
  virtual async::Task<McpGetCatalogResult> mcp_get_catalog(McpGetCatalogParams params) const;
  virtual async::Task<HookDispatchResult> hook_dispatch(HookDispatchParams params) const;
  virtual async::Task<PermissionDispatchResult> permission_dispatch(
      PermissionDispatchParams params) const;
  // Waits at most `timeout_ms` while nothing is pending; 0 answers at once.
  virtual async::Task<std::optional<PendingPermissionPrompt>> permission_next_pending(
      PermissionNextPendingParams params) const;
  virtual async::Task<void> permission_respond(PermissionRespondParams params) const;
  virtual async::Task<QuestionOutcome> permission_take(PermissionTakeParams params) const;
  virtual async::Task<std::optional<PendingContextConfirm>> context_next_pending(
      ContextConfirmNextPendingParams params) const;
  virtual async::Task<void> context_respond(ContextConfirmRespondParams params) const;
  virtual async::Task<QuestionOutcome> context_take(ContextTakeParams params) const;
  // The delegation that carries the turn.
  virtual async::Task<ChatSessionSendResult> chat_session_send(ChatSessionSendParams params) const;
  virtual async::Task<ChatSessionSettlement> chat_session_end(ChatSessionEndParams params) const;
  virtual async::Task<IdleState> idle_state() const;
  virtual async::Task<void> shutdown() const;

  // Called by the server once the successful answer to a request of
  // `method` has been written to its client (or the write failed): for what
  // must happen only after the caller has its answer, such as stopping the
  // daemon. Runs on the connection's task; must not block or throw.
  virtual void after_reply(std::string_view method) const noexcept;
};

}  // namespace zembric::ipc
