#pragma once
// The account and community tools: thin service calls whose JSON answers go
// back to the host pretty-printed. The two that cost coins only describe what
// would happen unless the call says confirm=true.

#include <nlohmann/json.hpp>
#include <string>

#include "async/runtime.hpp"
#include "platform_mcp/tool_context.hpp"

namespace zembric::platform_mcp {

async::Task<std::string> wallet_balance(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> observatory(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> quorbin_search(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> quorbin_ask(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> quorbin_answer(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> feed_post(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> feed_react(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> consulting_search(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> consulting_book(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> knowledge_search(const nlohmann::json& args, ToolContext& context);
async::Task<std::string> knowledge_subscribe(const nlohmann::json& args, ToolContext& context);

}  // namespace zembric::platform_mcp
