#pragma once
// The donor daemon's side of the MCP bridge, for tests: answers the bridge's
// catalog, hook, permission and dispatch requests from a script and records
// each request in arrival order.

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ipc/basic_handler.hpp"

namespace zembric::test {

class RecordingDonor : public ipc::BasicIpcHandler {
 public:
  RecordingDonor();

  struct Script {
    ipc::McpGetCatalogResult catalog;
    ipc::HookDispatchResult hook{};
    ipc::PermissionDispatchResult permission{protocol::PermissionDecision::allow_once, {}, {}};
    ipc::McpDispatchToolResult dispatch{true, nlohmann::json("done"), std::nullopt};
    // Replaces `dispatch` for the tools named.
    std::map<std::string, ipc::McpDispatchToolResult> dispatch_by_tool;
    // hook.dispatch never answers.
    bool silent_hook = false;
  };

  void script(Script s);
  // Each request as {"method": ..., "params": ...}.
  std::vector<nlohmann::json> seen() const;

  async::Task<ipc::McpGetCatalogResult> mcp_get_catalog(
      ipc::McpGetCatalogParams params) const override;
  async::Task<ipc::HookDispatchResult> hook_dispatch(ipc::HookDispatchParams params) const override;
  async::Task<ipc::PermissionDispatchResult> permission_dispatch(
      ipc::PermissionDispatchParams params) const override;
  async::Task<ipc::McpDispatchToolResult> mcp_dispatch_tool(
      ipc::McpDispatchToolParams params) const override;

 private:
  Script record(std::string method, nlohmann::json params) const;

  mutable std::mutex mutex_;
  Script script_;
  mutable std::vector<nlohmann::json> seen_;
};

}  // namespace zembric::test
