#include "support/recording_donor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "json/io.hpp"

namespace zembric::test {

RecordingDonor::RecordingDonor() : BasicIpcHandler("0.4.15", std::chrono::steady_clock::now()) {}

void RecordingDonor::script(Script s) {
  std::lock_guard lock(mutex_);
  script_ = std::move(s);
}

std::vector<nlohmann::json> RecordingDonor::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

async::Task<ipc::McpGetCatalogResult> RecordingDonor::mcp_get_catalog(
    ipc::McpGetCatalogParams params) const {
  co_return record("mcp.get_catalog", json::write_value(params)).catalog;
}

async::Task<ipc::HookDispatchResult> RecordingDonor::hook_dispatch(
    ipc::HookDispatchParams params) const {
  const auto script = record("hook.dispatch", json::write_value(params));
  if (script.silent_hook) {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(24));
    co_await never.async_wait(boost::asio::use_awaitable);
  }
  co_return script.hook;
}

async::Task<ipc::PermissionDispatchResult> RecordingDonor::permission_dispatch(
    ipc::PermissionDispatchParams params) const {
  co_return record("permission.dispatch", json::write_value(params)).permission;
}

async::Task<ipc::McpDispatchToolResult> RecordingDonor::mcp_dispatch_tool(
    ipc::McpDispatchToolParams params) const {
  const auto tool = params.method;
  const auto script = record("mcp.dispatch_tool", json::write_value(params));
  const auto it = script.dispatch_by_tool.find(tool);
  co_return it != script.dispatch_by_tool.end() ? it->second : script.dispatch;
}

RecordingDonor::Script RecordingDonor::record(std::string method, nlohmann::json params) const {
  std::lock_guard lock(mutex_);
  seen_.push_back({{"method", std::move(method)}, {"params", std::move(params)}});
  return script_;
}

}  // namespace zembric::test
