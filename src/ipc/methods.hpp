#pragma once
// The methods of the local IPC, one trait each: the wire name (matched
// exactly and case-sensitively), the parameter record, the result record,
// how the parameters are read, the mode that serves the method when not every
// mode does, and the handler operation that answers it (a member pointer,
// with the one member of the parameters it takes when it takes no record).
// The dispatcher, the handler's refusing defaults and the client calls are
// all driven by these traits, so a method is described here once.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "async/runtime.hpp"
#include "ipc/handler.hpp"
#include "ipc/params.hpp"
#include "ipc/results.hpp"
#include "ipc/serving_mode.hpp"

namespace zembric::ipc {

// The parameters of a method that takes none: sent as null, ignored when read.
struct NoParams {};
// The result of an operation without a value: null on the wire.
struct Done {};
// The result of a response operation: {} on the wire.
struct Acknowledged {};

enum class ParamsRule {
  none,      // whatever is sent is ignored
  required,  // missing: "{name} requires params"; unreadable: "Invalid params: ..."
  lenient,   // missing or unreadable: Method::absent_params()
};

namespace method {

// Shared parts of the traits; each trait names its own wire name and
// handler operation.
struct EveryMode {
  static constexpr std::optional<ServingMode> served_only_in = std::nullopt;
};

template <ServingMode Mode>
struct OnlyIn {
  static constexpr std::optional<ServingMode> served_only_in = Mode;
};

template <class P, class R, class Serving = EveryMode, ParamsRule Rule = ParamsRule::required>
struct Shape : Serving {
  using Params = P;
  using Result = R;
  static constexpr ParamsRule params_rule = Rule;
};

template <class R>
using NoParamsShape = Shape<NoParams, R, EveryMode, ParamsRule::none>;

struct Status : NoParamsShape<DaemonStatus> {
  static constexpr std::string_view name = "status";
  static constexpr auto operation = &IpcHandler::status;
};
struct Pause : NoParamsShape<Done> {
  static constexpr std::string_view name = "pause";
  static constexpr auto operation = &IpcHandler::pause;
};
struct Resume : NoParamsShape<Done> {
  static constexpr std::string_view name = "resume";
  static constexpr auto operation = &IpcHandler::resume;
};
struct RecentTasks : NoParamsShape<std::vector<RecentTask>> {
  static constexpr std::string_view name = "recent_tasks";
  static constexpr auto operation = &IpcHandler::recent_tasks;
};
struct SettingsGet : NoParamsShape<DaemonSettings> {
  static constexpr std::string_view name = "settings.get";
  static constexpr auto operation = &IpcHandler::settings_get;
};
struct SettingsSet : Shape<DaemonSettings, Done> {
  static constexpr std::string_view name = "settings.set";
  static constexpr auto operation = &IpcHandler::settings_set;
};
struct DelegationSubmit
    : Shape<DelegationSubmitParams, DelegationSubmitResult, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "delegation.submit";
  static constexpr auto operation = &IpcHandler::delegation_submit;
};
struct DelegationAwaitResult
    : Shape<DelegationAwaitResultParams, DelegationAwaitOutcome, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "delegation.await_result";
  static constexpr auto operation = &IpcHandler::delegation_await_result;
};
struct DelegationPeekOutput
    : Shape<DelegationPeekOutputParams, DelegationOutputChunk, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "delegation.peek_output";
  static constexpr auto operation = &IpcHandler::delegation_peek_output;
};
struct McpDispatchTool
    : Shape<McpDispatchToolParams, McpDispatchToolResult, OnlyIn<ServingMode::donor>> {
  static constexpr std::string_view name = "mcp.dispatch_tool";
  static constexpr auto operation = &IpcHandler::mcp_dispatch_tool;
};
struct McpGetCatalog : Shape<McpGetCatalogParams, McpGetCatalogResult, OnlyIn<ServingMode::donor>> {
  static constexpr std::string_view name = "mcp.get_catalog";
  static constexpr auto operation = &IpcHandler::mcp_get_catalog;
};
struct HookDispatch : Shape<HookDispatchParams, HookDispatchResult, OnlyIn<ServingMode::donor>> {
  static constexpr std::string_view name = "hook.dispatch";
  static constexpr auto operation = &IpcHandler::hook_dispatch;
};
struct PermissionDispatch
    : Shape<PermissionDispatchParams, PermissionDispatchResult, OnlyIn<ServingMode::donor>> {
  static constexpr std::string_view name = "permission.dispatch";
  static constexpr auto operation = &IpcHandler::permission_dispatch;
};
struct PermissionNextPending : Shape<PermissionNextPendingParams, PermissionNextPendingResult,
                                     OnlyIn<ServingMode::user>, ParamsRule::lenient> {
  static constexpr std::string_view name = "permission.next_pending";
  // Without a readable wait time the call answers at once.
  static Params absent_params() { return Params{.timeout_ms = 0, .asker_id = std::nullopt}; }
  static constexpr auto operation = &IpcHandler::permission_next_pending;
};
struct PermissionRespond : Shape<PermissionRespondParams, Acknowledged, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "permission.respond";
  static constexpr auto operation = &IpcHandler::permission_respond;
};
// Held open while the person sees the question; answers how it ended. The
// caller's end ends the call, and so counts as the person's no.
struct PermissionTake : Shape<PermissionTakeParams, QuestionOutcome, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "permission.take";
  static constexpr auto operation = &IpcHandler::permission_take;
  static constexpr bool ends_with_caller = true;
};
struct ContextNextPending : Shape<ContextConfirmNextPendingParams, ContextConfirmNextPendingResult,
                                  OnlyIn<ServingMode::user>, ParamsRule::lenient> {
  static constexpr std::string_view name = "context.next_pending";
  static Params absent_params() { return Params{.timeout_ms = 0, .asker_id = std::nullopt}; }
  static constexpr auto operation = &IpcHandler::context_next_pending;
};
struct ContextRespond
    : Shape<ContextConfirmRespondParams, Acknowledged, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "context.respond";
  static constexpr auto operation = &IpcHandler::context_respond;
};
struct ContextTake : Shape<ContextTakeParams, QuestionOutcome, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "context.take";
  static constexpr auto operation = &IpcHandler::context_take;
  static constexpr bool ends_with_caller = true;
};
struct ChatSessionSend
    : Shape<ChatSessionSendParams, ChatSessionSendResult, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "chat_session.send";
  static constexpr auto operation = &IpcHandler::chat_session_send;
};
struct ChatSessionEnd
    : Shape<ChatSessionEndParams, ChatSessionSettlement, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "chat_session.end";
  static constexpr auto operation = &IpcHandler::chat_session_end;
};
struct IdleStateQuery : NoParamsShape<IdleState> {
  static constexpr std::string_view name = "idle_state";
  static constexpr auto operation = &IpcHandler::idle_state;
};
struct Shutdown : NoParamsShape<Done> {
  static constexpr std::string_view name = "shutdown";
  static constexpr auto operation = &IpcHandler::shutdown;
};

}  // namespace method

// Every method, in the order of the handler interface.
using IpcMethods =
    std::tuple<method::Status, method::Pause, method::Resume, method::RecentTasks,
               method::SettingsGet, method::SettingsSet, method::DelegationSubmit,
               method::DelegationAwaitResult, method::DelegationPeekOutput, method::McpDispatchTool,
               method::McpGetCatalog, method::HookDispatch, method::PermissionDispatch,
               method::PermissionNextPending, method::PermissionRespond, method::PermissionTake,
               method::ContextNextPending, method::ContextRespond, method::ContextTake,
               method::ChatSessionSend, method::ChatSessionEnd, method::IdleStateQuery,
               method::Shutdown>;

// Awaits the handler operation that `Method` names and makes its result
// record of what the operation returns: nothing reads as Done or
// Acknowledged, a bare value is wrapped.
template <class Method>
async::Task<typename Method::Result> invoke_operation(const IpcHandler& handler,
                                                      typename Method::Params params) {
  using Result = typename Method::Result;
  auto operation = [&] {
    if constexpr (std::is_same_v<typename Method::Params, NoParams>) {
      return (handler.*Method::operation)();
    } else {
      return (handler.*Method::operation)(std::move(params));
    }
  };
  using Returned = typename decltype(operation())::value_type;
  if constexpr (std::is_void_v<Returned>) {
    co_await operation();
    co_return Result{};
  } else if constexpr (std::is_same_v<Returned, Result>) {
    co_return co_await operation();
  } else {
    co_return Result{co_await operation()};
  }
}

// Calls f(Method{}) with the method of that wire name; false when no method
// has it.
template <class F>
bool visit_ipc_method(std::string_view name, F&& f) {
  return std::apply(
      [&](auto... methods) {
        return ((decltype(methods)::name == name ? (f(methods), true) : false) || ...);
      },
      IpcMethods{});
}

// Whether the method's call ends when its caller goes away: its operation is
// cancelled then, instead of running on for nobody.
inline bool ends_with_caller(std::string_view name) {
  bool ends = false;
  visit_ipc_method(name, [&]<class Method>(Method) {
    if constexpr (requires { Method::ends_with_caller; }) ends = Method::ends_with_caller;
  });
  return ends;
}

}  // namespace zembric::ipc
