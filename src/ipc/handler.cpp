#include "ipc/handler.hpp"

#include <fmt/format.h>

#include "ipc/methods.hpp"
#include "ipc/serving_mode.hpp"
#include "util/error.hpp"

namespace zembric::ipc {
namespace {

[[noreturn]] void throw_refusal(IpcMethod method, ServingMode serving_mode) {
  throw util::Error(fmt::format("{} is only available in {} mode", ipc_method_name(method),
                                serving_mode_text(serving_mode)));
}

// The refusal is raised when the operation is awaited, not when it is called.
template <class T>
async::Task<T> refuse(IpcMethod method, ServingMode serving_mode) {
  throw_refusal(method, serving_mode);
  co_return T{};
}

template <>
async::Task<void> refuse<void>(IpcMethod method, ServingMode serving_mode) {
  throw_refusal(method, serving_mode);
  co_return;
}

}  // namespace

async::Task<DelegationSubmitResult> IpcHandler::delegation_submit(DelegationSubmitParams) const {
  return refuse<DelegationSubmitResult>(IpcMethod::delegation_submit, ServingMode::user);
}

async::Task<DelegationAwaitOutcome> IpcHandler::delegation_await_result(
    DelegationAwaitResultParams) const {
  return refuse<DelegationAwaitOutcome>(IpcMethod::delegation_await_result, ServingMode::user);
}

async::Task<DelegationOutputChunk> IpcHandler::delegation_peek_output(
    DelegationPeekOutputParams) const {
  return refuse<DelegationOutputChunk>(IpcMethod::delegation_peek_output, ServingMode::user);
}

async::Task<McpDispatchToolResult> IpcHandler::mcp_dispatch_tool(McpDispatchToolParams) const {
  return refuse<McpDispatchToolResult>(IpcMethod::mcp_dispatch_tool, ServingMode::donor);
}

async::Task<McpGetCatalogResult> IpcHandler::mcp_get_catalog(McpGetCatalogParams) const {
  return refuse<McpGetCatalogResult>(IpcMethod::mcp_get_catalog, ServingMode::donor);
}

async::Task<HookDispatchResult> IpcHandler::hook_dispatch(HookDispatchParams) const {
  return refuse<HookDispatchResult>(IpcMethod::hook_dispatch, ServingMode::donor);
}

async::Task<PermissionDispatchResult> IpcHandler::permission_dispatch(
    PermissionDispatchParams) const {
  return refuse<PermissionDispatchResult>(IpcMethod::permission_dispatch, ServingMode::donor);
}

async::Task<std::optional<PendingPermissionPrompt>> IpcHandler::permission_next_pending(
    std::uint32_t) const {
  return refuse<std::optional<PendingPermissionPrompt>>(IpcMethod::permission_next_pending,
                                                        ServingMode::user);
}

async::Task<void> IpcHandler::permission_respond(PermissionRespondParams) const {
  return refuse<void>(IpcMethod::permission_respond, ServingMode::user);
}

async::Task<std::optional<PendingContextConfirm>> IpcHandler::context_next_pending(
    std::uint32_t) const {
  return refuse<std::optional<PendingContextConfirm>>(IpcMethod::context_next_pending,
                                                      ServingMode::user);
}

async::Task<void> IpcHandler::context_respond(ContextConfirmRespondParams) const {
  return refuse<void>(IpcMethod::context_respond, ServingMode::user);
}

async::Task<Uuid> IpcHandler::chat_session_send(ChatSessionSendParams) const {
  return refuse<Uuid>(IpcMethod::chat_session_send, ServingMode::user);
}

async::Task<ChatSessionSettlement> IpcHandler::chat_session_end(ChatSessionEndParams) const {
  return refuse<ChatSessionSettlement>(IpcMethod::chat_session_end, ServingMode::user);
}

async::Task<IdleState> IpcHandler::idle_state() const {
  co_return IdleState{};
}

async::Task<void> IpcHandler::shutdown() const {
  throw util::Error("shutdown not supported in this mode");
  co_return;
}

}  // namespace zembric::ipc
