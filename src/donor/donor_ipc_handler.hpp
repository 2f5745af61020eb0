#pragma once
// The donor daemon's answers on its local pipe. The main client is the MCP
// bridge of each running task: it reads its delegation's catalog and has
// hook runs, permission requests and tool calls carried to the user's
// machine. Status, pause, resume and the settings calls answer any local
// client; the user-mode methods are refused. The pipe's server serves only
// this machine's own user.

#include <memory>
#include <vector>

#include "donor/donor_state.hpp"
#include "donor/forwarding.hpp"
#include "ipc/handler.hpp"

namespace zembric::donor {

class DonorIpcHandler final : public ipc::IpcHandler {
 public:
  explicit DonorIpcHandler(std::shared_ptr<DonorState> state, ForwardingTiming timing = {})
      : state_(std::move(state)), timing_(std::move(timing)) {}

  async::Task<ipc::DaemonStatus> status() const override;
  async::Task<void> pause() const override;
  async::Task<void> resume() const override;
  async::Task<std::vector<ipc::RecentTask>> recent_tasks() const override;
  async::Task<ipc::DaemonSettings> settings_get() const override;
  async::Task<void> settings_set(ipc::DaemonSettings settings) const override;

  async::Task<ipc::McpDispatchToolResult> mcp_dispatch_tool(
      ipc::McpDispatchToolParams params) const override;
  async::Task<ipc::McpGetCatalogResult> mcp_get_catalog(
      ipc::McpGetCatalogParams params) const override;
  async::Task<ipc::HookDispatchResult> hook_dispatch(ipc::HookDispatchParams params) const override;
  async::Task<ipc::PermissionDispatchResult> permission_dispatch(
      ipc::PermissionDispatchParams params) const override;

 private:
  std::shared_ptr<DonorState> state_;
  ForwardingTiming timing_;
};

}  // namespace zembric::donor
