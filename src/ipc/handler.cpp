/*
 * Supplies the default behaviour of the operations that a daemon mode may leave out. Most of them
 * return a task from refuse, which throws once awaited, so the dispatcher meets a refusal in the
 * same place as an operation that failed while running. The text of a refusal comes from the
 * method's trait, which keeps the wire name and the serving mode in one place. A mode takes part
 * in a method by overriding its operation.
 */
#include "ipc/handler.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "ipc/methods.hpp"
#include "ipc/serving_mode.hpp"
#include "util/error.hpp"

namespace zembric::ipc {
namespace {

template <class Method>
[[noreturn]] void throw_refusal() {
  // Guards the dereference below: a trait that names no serving mode stops the build instead of
  // reading an empty optional at run time.
  static_assert(Method::served_only_in.has_value(), "only a method of one mode is refused");
  throw util::Error(fmt::format("{} is only available in {} mode", Method::name,
                                serving_mode_text(*Method::served_only_in)));
}

// The refusal is raised when the operation is awaited, not when it is called.
template <class Method, class T>
async::Task<T> refuse() {
  throw_refusal<Method>();
  // The throw above means neither branch is reached, yet the co_return is what makes this function
  // a coroutine. Without it the exception would leave the call itself rather than the await. The
  // branches differ because a void task takes no value.
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return T{};
  }
}

}  // namespace

// A plain function that passes on the refusing task; the parameters are unused and are gone before
// the task is awaited. The trait given to refuse chooses the wording, and the second argument must
// match the declared return type. The operations below follow the same pattern.
async::Task<DelegationSubmitResult> IpcHandler::delegation_submit(DelegationSubmitParams) const {
  return refuse<method::DelegationSubmit, DelegationSubmitResult>();
}

async::Task<DelegationAwaitOutcome> IpcHandler::delegation_await_result(
    DelegationAwaitResultParams) const {
  return refuse<method::DelegationAwaitResult, DelegationAwaitOutcome>();
}

async::Task<DelegationOutputChunk> IpcHandler::delegation_peek_output(
    DelegationPeekOutputParams) const {
  return refuse<method::DelegationPeekOutput, DelegationOutputChunk>();
}

async::Task<McpDispatchToolResult> IpcHandler::mcp_dispatch_tool(McpDispatchToolParams) const {
  return refuse<method::McpDispatchTool, McpDispatchToolResult>();
}

async::Task<McpGetCatalogResult> IpcHandler::mcp_get_catalog(McpGetCatalogParams) const {
  return refuse<method::McpGetCatalog, McpGetCatalogResult>();
}

async::Task<HookDispatchResult> IpcHandler::hook_dispatch(HookDispatchParams) const {
  return refuse<method::HookDispatch, HookDispatchResult>();
}

async::Task<PermissionDispatchResult> IpcHandler::permission_dispatch(
    PermissionDispatchParams) const {
  return refuse<method::PermissionDispatch, PermissionDispatchResult>();
}

// A refusal is an exception and not an empty optional, so a caller can tell a mode that does not
// serve prompts from one that has none pending.
async::Task<std::optional<PendingPermissionPrompt>> IpcHandler::permission_next_pending(
    PermissionNextPendingParams) const {
  return refuse<method::PermissionNextPending, std::optional<PendingPermissionPrompt>>();
}

async::Task<void> IpcHandler::permission_respond(PermissionRespondParams) const {
  return refuse<method::PermissionRespond, void>();
}

async::Task<QuestionOutcome> IpcHandler::permission_take(PermissionTakeParams) const {
  return refuse<method::PermissionTake, QuestionOutcome>();
}

async::Task<std::optional<PendingContextConfirm>> IpcHandler::context_next_pending(
    ContextConfirmNextPendingParams) const {
  return refuse<method::ContextNextPending, std::optional<PendingContextConfirm>>();
}

async::Task<void> IpcHandler::context_respond(ContextConfirmRespondParams) const {
  return refuse<method::ContextRespond, void>();
}

async::Task<QuestionOutcome> IpcHandler::context_take(ContextTakeParams) const {
  return refuse<method::ContextTake, QuestionOutcome>();
}

async::Task<ChatSessionSendResult> IpcHandler::chat_session_send(ChatSessionSendParams) const {
  return refuse<method::ChatSessionSend, ChatSessionSendResult>();
}

async::Task<ChatSessionSettlement> IpcHandler::chat_session_end(ChatSessionEndParams) const {
  return refuse<method::ChatSessionEnd, ChatSessionSettlement>();
}

// Answers with a default record instead of refusing, so a mode that does not track activity can
// still be asked.
async::Task<IdleState> IpcHandler::idle_state() const {
  co_return IdleState{};
}

// The unreachable co_return makes this a coroutine, so the error is raised on await, as in refuse.
// The message is fixed and names no other mode to turn to.
async::Task<void> IpcHandler::shutdown() const {
  throw util::Error("shutdown not supported in this mode");
  co_return;
}

// Does nothing, so a mode without work to do after a reply need not override it. An override must
// be noexcept too, or it will not compile.
void IpcHandler::after_reply(std::string_view) const noexcept {}

}  // namespace zembric::ipc
