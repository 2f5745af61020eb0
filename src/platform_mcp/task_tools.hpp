#pragma once
// The task tools: submit a prompt through the local user daemon, read a
// task's state or result (from the daemon, else the sealed durable copy at
// the service), and list recent tasks from the service.

#include <nlohmann/json.hpp>
#include <string>

#include "async/runtime.hpp"
#include "platform_mcp/tool_context.hpp"

namespace zembric::platform_mcp {

// The idle value a user daemon started on demand runs with.
inline constexpr std::uint64_t kOnDemandDaemonIdleSecs = 600;

async::Task<std::string> submit_task(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> task_result(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> task_list(const nlohmann::json& args, ToolContext& context);

}  // namespace zembric::platform_mcp
