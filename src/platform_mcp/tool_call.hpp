#pragma once
// The frame around every tools/call: the routing mode's expiry check, the
// dispatch by tool name, and the reply. It never fails: an unknown tool or a
// failing one becomes a result with isError true.

#include <nlohmann/json.hpp>
#include <string>

#include "async/runtime.hpp"
#include "ipc/jsonrpc.hpp"
#include "platform_mcp/tool_context.hpp"

namespace zembric::platform_mcp {

ipc::JsonRpcResponse mcp_tool_result_response(nlohmann::json id, std::string text, bool is_error);

async::Task<ipc::JsonRpcResponse> handle_mcp_server_tool_call(nlohmann::json id,
                                                              nlohmann::json params,
                                                              ToolContext& context);

}  // namespace zembric::platform_mcp
