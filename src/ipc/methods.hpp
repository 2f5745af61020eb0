#pragma once
// The methods of the local IPC, one trait each: the wire name (matched
// exactly and case-sensitively), the parameter record, the result record,
// how the parameters are read, the mode that serves the method when not every
// mode does, and the handler operation that answers it. The dispatcher, the
// handler's refusing defaults and the typed client call are all driven by
// these traits, so a method is described here once.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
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
// operation.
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
  static async::Task<Result> invoke(const IpcHandler& h, Params) { co_return co_await h.status(); }
};
struct Pause : NoParamsShape<Done> {
  static constexpr std::string_view name = "pause";
  static async::Task<Result> invoke(const IpcHandler& h, Params) {
    co_await h.pause();
    co_return Done{};
  }
};
struct Resume : NoParamsShape<Done> {
  static constexpr std::string_view name = "resume";
  static async::Task<Result> invoke(const IpcHandler& h, Params) {
    co_await h.resume();
    co_return Done{};
  }
};
struct RecentTasks : NoParamsShape<std::vector<RecentTask>> {
  static constexpr std::string_view name = "recent_tasks";
  static async::Task<Result> invoke(const IpcHandler& h, Params) {
    co_return co_await h.recent_tasks();
  }
};
struct SettingsGet : NoParamsShape<DaemonSettings> {
  static constexpr std::string_view name = "settings.get";
  static async::Task<Result> invoke(const IpcHandler& h, Params) {
    co_return co_await h.settings_get();
  }
};
struct SettingsSet : Shape<DaemonSettings, Done> {
  static constexpr std::string_view name = "settings.set";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_await h.settings_set(std::move(p));
    co_return Done{};
  }
};
struct DelegationSubmit
    : Shape<DelegationSubmitParams, DelegationSubmitResult, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "delegation.submit";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_return co_await h.delegation_submit(std::move(p));
  }
};
struct DelegationAwaitResult
    : Shape<DelegationAwaitResultParams, DelegationAwaitOutcome, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "delegation.await_result";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_return co_await h.delegation_await_result(std::move(p));
  }
};
struct DelegationPeekOutput
    : Shape<DelegationPeekOutputParams, DelegationOutputChunk, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "delegation.peek_output";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_return co_await h.delegation_peek_output(std::move(p));
  }
};
struct McpDispatchTool
    : Shape<McpDispatchToolParams, McpDispatchToolResult, OnlyIn<ServingMode::donor>> {
  static constexpr std::string_view name = "mcp.dispatch_tool";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_return co_await h.mcp_dispatch_tool(std::move(p));
  }
};
struct McpGetCatalog : Shape<McpGetCatalogParams, McpGetCatalogResult, OnlyIn<ServingMode::donor>> {
  static constexpr std::string_view name = "mcp.get_catalog";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_return co_await h.mcp_get_catalog(std::move(p));
  }
};
struct HookDispatch : Shape<HookDispatchParams, HookDispatchResult, OnlyIn<ServingMode::donor>> {
  static constexpr std::string_view name = "hook.dispatch";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_return co_await h.hook_dispatch(std::move(p));
  }
};
struct PermissionDispatch
    : Shape<PermissionDispatchParams, PermissionDispatchResult, OnlyIn<ServingMode::donor>> {
  static constexpr std::string_view name = "permission.dispatch";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_return co_await h.permission_dispatch(std::move(p));
  }
};
struct PermissionNextPending : Shape<PermissionNextPendingParams, PermissionNextPendingResult,
                                     OnlyIn<ServingMode::user>, ParamsRule::lenient> {
  static constexpr std::string_view name = "permission.next_pending";
  // Without a readable wait time the call answers at once.
  static Params absent_params() { return Params{.timeout_ms = 0}; }
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_return Result{co_await h.permission_next_pending(p.timeout_ms)};
  }
};
struct PermissionRespond : Shape<PermissionRespondParams, Acknowledged, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "permission.respond";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_await h.permission_respond(std::move(p));
    co_return Acknowledged{};
  }
};
struct ContextNextPending : Shape<ContextConfirmNextPendingParams, ContextConfirmNextPendingResult,
                                  OnlyIn<ServingMode::user>, ParamsRule::lenient> {
  static constexpr std::string_view name = "context.next_pending";
  static Params absent_params() { return Params{.timeout_ms = 0}; }
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_return Result{co_await h.context_next_pending(p.timeout_ms)};
  }
};
struct ContextRespond
    : Shape<ContextConfirmRespondParams, Acknowledged, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "context.respond";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_await h.context_respond(std::move(p));
    co_return Acknowledged{};
  }
};
struct ChatSessionSend
    : Shape<ChatSessionSendParams, ChatSessionSendResult, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "chat_session.send";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_return Result{co_await h.chat_session_send(std::move(p))};
  }
};
struct ChatSessionEnd
    : Shape<ChatSessionEndParams, ChatSessionSettlement, OnlyIn<ServingMode::user>> {
  static constexpr std::string_view name = "chat_session.end";
  static async::Task<Result> invoke(const IpcHandler& h, Params p) {
    co_return co_await h.chat_session_end(std::move(p));
  }
};
struct IdleStateQuery : NoParamsShape<IdleState> {
  static constexpr std::string_view name = "idle_state";
  static async::Task<Result> invoke(const IpcHandler& h, Params) {
    co_return co_await h.idle_state();
  }
};
struct Shutdown : NoParamsShape<Done> {
  static constexpr std::string_view name = "shutdown";
  static async::Task<Result> invoke(const IpcHandler& h, Params) {
    co_await h.shutdown();
    co_return Done{};
  }
};

}  // namespace method

// Every method, in the order of the handler interface.
using IpcMethods =
    std::tuple<method::Status, method::Pause, method::Resume, method::RecentTasks,
               method::SettingsGet, method::SettingsSet, method::DelegationSubmit,
               method::DelegationAwaitResult, method::DelegationPeekOutput, method::McpDispatchTool,
               method::McpGetCatalog, method::HookDispatch, method::PermissionDispatch,
               method::PermissionNextPending, method::PermissionRespond, method::ContextNextPending,
               method::ContextRespond, method::ChatSessionSend, method::ChatSessionEnd,
               method::IdleStateQuery, method::Shutdown>;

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

}  // namespace zembric::ipc
