#include "platform_mcp/tool_call.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "log/log.hpp"
#include "platform_mcp/community_tools.hpp"
#include "platform_mcp/task_tools.hpp"
#include "platform_mcp/tool_args.hpp"
#include "util/error.hpp"

namespace zembric::platform_mcp {
namespace {

async::Task<std::string> session_start(const nlohmann::json& args, ToolContext& context) {
  co_return context.mode.start(count_arg(args, "idleMinutes"));
}

async::Task<std::string> session_stop(const nlohmann::json&, ToolContext& context) {
  co_return context.mode.stop();
}

struct NamedTool {
  std::string_view name;
  ToolHandler handler;
};

// The session status needs the expiry result of its own call, so it is
// answered in the frame rather than through this table.
constexpr NamedTool kTools[] = {
    {"zembric_session_start", session_start},
    {"zembric_session_stop", session_stop},
    {"zembric_submit_task", submit_task},
    {"zembric_task_result", task_result},
    {"zembric_task_list", task_list},
    {"zembric_wallet_balance", wallet_balance},
    {"zembric_observatory", observatory},
    {"zembric_quorbin_search", quorbin_search},
    {"zembric_quorbin_ask", quorbin_ask},
    {"zembric_quorbin_answer", quorbin_answer},
    {"zembric_feed_post", feed_post},
    {"zembric_feed_react", feed_react},
    {"zembric_consulting_search", consulting_search},
    {"zembric_consulting_book", consulting_book},
    {"zembric_knowledge_search", knowledge_search},
    {"zembric_knowledge_subscribe", knowledge_subscribe},
};

ToolHandler find_tool(std::string_view name) {
  for (const auto& tool : kTools) {
    if (tool.name == name) return tool.handler;
  }
  return nullptr;
}

}  // namespace

ipc::JsonRpcResponse mcp_tool_result_response(nlohmann::json id, std::string text, bool is_error) {
  nlohmann::json result = {
      {"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})},
      {"isError", is_error}};
  return ipc::jsonrpc_success_response(std::move(id), std::move(result));
}

async::Task<ipc::JsonRpcResponse> handle_mcp_server_tool_call(nlohmann::json id,
                                                              nlohmann::json params,
                                                              ToolContext& context) {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  if (params.is_object()) {
    if (const auto it = params.find("name"); it != params.end() && it->is_string()) {
      name = it->get<std::string>();
    }
    if (const auto it = params.find("arguments"); it != params.end()) args = *it;
  }

  const bool just_expired = context.mode.expire_if_idle();
  if (name == "zembric_session_status") {
    co_return mcp_tool_result_response(std::move(id), context.mode.status_text(just_expired),
                                       false);
  }
  const auto handler = find_tool(name);
  if (handler == nullptr) {
    co_return mcp_tool_result_response(std::move(id), fmt::format("Unknown tool: {}", name), true);
  }

  std::string error_text;
  try {
    auto text = co_await handler(args, context);
    if (name == "zembric_submit_task") text += context.mode.renew_after_submit();
    co_return mcp_tool_result_response(std::move(id), std::move(text), false);
  } catch (const std::exception& error) {
    // The host sees the outer message only; the causes go to the log.
    error_text = error.what();
    ZLOG_DEBUG("zembric_daemon::mcp_server", "tool call failed", {"tool", name},
               {"error", util::error_chain_text(std::current_exception())});
  }
  co_return mcp_tool_result_response(std::move(id), fmt::format("Error: {}", error_text), true);
}

}  // namespace zembric::platform_mcp
