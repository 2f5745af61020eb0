#include "donor/donor_ipc_handler.hpp"

#include <string>

#include "core/version.hpp"

namespace zembric::donor {

async::Task<ipc::DaemonStatus> DonorIpcHandler::status() const {
  co_return state_->status(std::string(core::kDaemonVersion));
}

async::Task<void> DonorIpcHandler::pause() const {
  state_->set_paused(true);
  co_return;
}

async::Task<void> DonorIpcHandler::resume() const {
  state_->set_paused(false);
  co_return;
}

async::Task<std::vector<ipc::RecentTask>> DonorIpcHandler::recent_tasks() const {
  co_return std::vector<ipc::RecentTask>{};
}

async::Task<ipc::DaemonSettings> DonorIpcHandler::settings_get() const {
  co_return state_->settings();
}

async::Task<void> DonorIpcHandler::settings_set(ipc::DaemonSettings settings) const {
  state_->replace_settings(std::move(settings));
  co_return;
}

async::Task<ipc::McpDispatchToolResult> DonorIpcHandler::mcp_dispatch_tool(
    ipc::McpDispatchToolParams params) const {
  // The state and the timing stay alive for the whole wait, whatever happens
  // to the handler.
  const auto state = state_;
  const auto timing = timing_;
  co_return co_await dispatch_tool_call_to_user(*state, timing, std::move(params));
}

async::Task<ipc::McpGetCatalogResult> DonorIpcHandler::mcp_get_catalog(
    ipc::McpGetCatalogParams params) const {
  ipc::McpGetCatalogResult result;
  result.servers = state_->mcp_catalog(params.delegation_id);
  result.hooks = state_->hook_catalog(params.delegation_id);
  co_return result;
}

async::Task<ipc::HookDispatchResult> DonorIpcHandler::hook_dispatch(
    ipc::HookDispatchParams params) const {
  const auto state = state_;
  const auto timing = timing_;
  co_return co_await dispatch_hook_to_user(*state, timing, std::move(params));
}

async::Task<ipc::PermissionDispatchResult> DonorIpcHandler::permission_dispatch(
    ipc::PermissionDispatchParams params) const {
  const auto state = state_;
  const auto timing = timing_;
  co_return co_await dispatch_permission_request_to_user(*state, timing, std::move(params));
}

}  // namespace zembric::donor
