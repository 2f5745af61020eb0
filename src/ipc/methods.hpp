#pragma once
// The 21 methods of the local IPC, in the order of the handler interface,
// with their wire names. Names are matched exactly and case-sensitively.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace zembric::ipc {

enum class IpcMethod {
  status,
  pause,
  resume,
  recent_tasks,
  settings_get,
  settings_set,
  delegation_submit,
  delegation_await_result,
  delegation_peek_output,
  mcp_dispatch_tool,
  mcp_get_catalog,
  hook_dispatch,
  permission_dispatch,
  permission_next_pending,
  permission_respond,
  context_next_pending,
  context_respond,
  chat_session_send,
  chat_session_end,
  idle_state,
  shutdown,
};

inline constexpr std::array<std::string_view, 21> kIpcMethodNames = {
    "status",
    "pause",
    "resume",
    "recent_tasks",
    "settings.get",
    "settings.set",
    "delegation.submit",
    "delegation.await_result",
    "delegation.peek_output",
    "mcp.dispatch_tool",
    "mcp.get_catalog",
    "hook.dispatch",
    "permission.dispatch",
    "permission.next_pending",
    "permission.respond",
    "context.next_pending",
    "context.respond",
    "chat_session.send",
    "chat_session.end",
    "idle_state",
    "shutdown",
};

constexpr std::string_view ipc_method_name(IpcMethod method) {
  return kIpcMethodNames[static_cast<std::size_t>(method)];
}

constexpr std::optional<IpcMethod> find_ipc_method(std::string_view name) {
  for (std::size_t i = 0; i < kIpcMethodNames.size(); ++i) {
    if (kIpcMethodNames[i] == name) return static_cast<IpcMethod>(i);
  }
  return std::nullopt;
}

}  // namespace zembric::ipc
