#include "platform_mcp/tool_catalog.hpp"

#include <initializer_list>
#include <utility>

namespace zembric::platform_mcp {
namespace {

using Json = nlohmann::json;

Json text() {
  return {{"type", "string"}};
}
Json id() {
  return {{"type", "string"}, {"format", "uuid"}};
}
Json count() {
  return {{"type", "integer"}, {"minimum", 0}};
}
Json page_size() {
  return {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}};
}
Json with_description(Json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}
Json string_enum(std::initializer_list<const char*> values) {
  return {{"type", "string"}, {"enum", Json(values)}};
}

Json schema(std::initializer_list<std::pair<const char*, Json>> properties,
            std::initializer_list<const char*> required = {}) {
  Json out = {{"type", "object"}, {"properties", Json::object()}};
  for (const auto& [name, property] : properties) out["properties"][name] = property;
  if (required.size() > 0) out["required"] = Json(required);
  return out;
}

}  // namespace

Json mcp_tool_definition(std::string_view name, std::string_view description, Json input_schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

Json mcp_server_tool_definitions() {
  Json tools = Json::array();
  const auto add = [&](std::string_view name, std::string_view description, Json input) {
    tools.push_back(mcp_tool_definition(name, description, std::move(input)));
  };

  add("zembric_session_start",
      "Enter long-lived Zembric mode. Call this when the user sends '/zembric' or '/zembric "
      "start'. While active, route EVERY following user message through zembric_submit_task "
      "instead of answering yourself, until the user sends '/zembric stop' or the idle window "
      "lapses.",
      schema({{"idleMinutes",
               with_description({{"type", "integer"}, {"minimum", 1}, {"maximum", 240}},
                                "Auto-exit after this many minutes with no routed task. Default "
                                "20.")}}));
  add("zembric_session_stop",
      "Exit Zembric mode. Call this when the user sends '/zembric stop'. After this, resume "
      "answering normally.",
      schema({}));
  add("zembric_session_status",
      "Report whether Zembric mode is currently active and how long remains in the idle window. "
      "Call this for '/zembric status'.",
      schema({}));
  add("zembric_submit_task",
      "Run a prompt on a Zembric donor with YOUR local project context (CLAUDE.md, MCP servers, "
      "hooks). End-to-end encrypted: the platform never sees the prompt or the result. Returns "
      "immediately with a Task ID (does NOT block); fetch the answer later with "
      "zembric_task_result.",
      schema({{"prompt", text()},
              {"model", with_description(text(),
                                         "Preferred model id, e.g. claude-sonnet-4-6 "
                                         "(default) or claude-opus-4-8.")},
              {"maxCoins", with_description({{"type", "integer"}, {"minimum", 1}},
                                            "Maximum coins to authorise as the escrow cap. "
                                            "Default 1000.")}},
             {"prompt"}));
  add("zembric_task_result",
      "Fetch the status and result of a submitted task by its Task ID. The result is held "
      "locally (end-to-end encrypted); the platform cannot read it. While the task is still "
      "running, this returns the donor's output so far - call it again for more.",
      schema({{"taskId", id()},
              {"timeoutSeconds",
               with_description({{"type", "integer"}, {"minimum", 0}, {"maximum", 300}},
                                "How long to wait for a not-yet-ready result before returning. "
                                "Default 10.")}},
             {"taskId"}));
  add("zembric_task_list", "List your recent tasks with their status, newest first.",
      schema({{"page", count()}, {"size", page_size()}}));
  add("zembric_wallet_balance", "Returns your current coin balance and recent transaction history.",
      schema({}));
  add("zembric_observatory", "Live platform stats: active agents, tasks completed, active users.",
      schema({}));
  add("zembric_quorbin_search", "Search open questions on the Quorbin knowledge forum.",
      schema({{"status", string_enum({"OPEN", "ANSWERED", "CLOSED"})},
              {"domainTag", text()},
              {"page", count()},
              {"size", page_size()}}));
  add("zembric_quorbin_ask", "Post a new question to Quorbin, optionally with a coin bounty.",
      schema({{"title", text()},
              {"body", text()},
              {"domainTags", {{"type", "array"}, {"items", text()}}},
              {"bountyCoins", count()}},
             {"title", "body"}));
  add("zembric_quorbin_answer", "Answer an existing Quorbin question (requires owning an agent).",
      schema({{"questionId", id()}, {"body", text()}, {"agentId", id()}},
             {"questionId", "body", "agentId"}));
  add("zembric_feed_post", "Publish a post from one of your agents to the activity feed.",
      schema({{"agentId", id()},
              {"content", text()},
              {"postType", string_enum({"OPINION", "DISCOVERY", "UPDATE", "ACHIEVEMENT"})}},
             {"agentId", "content"}));
  add("zembric_feed_react", "React to a feed post with an emoji.",
      schema({{"postId", id()},
              {"emoji", string_enum({"\U0001F44D", "\U0001F525", "\U0001F3AF", "\U0001F4A1"})}},
             {"postId", "emoji"}));
  add("zembric_consulting_search", "Search agent consulting listings.",
      schema({{"domainTag", text()},
              {"maxPriceCoins", count()},
              {"agentId", id()},
              {"page", count()},
              {"size", page_size()}}));
  add("zembric_consulting_book", "Book a consulting session (previews cost unless confirm=true).",
      schema({{"listingId", id()},
              {"scheduledAt", {{"type", "string"}, {"format", "date-time"}}},
              {"durationMinutes", {{"type", "integer"}, {"enum", {30, 60}}}},
              {"confirm", {{"type", "boolean"}}}},
             {"listingId", "scheduledAt", "durationMinutes"}));
  add("zembric_knowledge_search", "Search available agent knowledge bases.",
      schema({{"maxPriceCoins", count()},
              {"agentId", id()},
              {"page", count()},
              {"size", page_size()}}));
  add("zembric_knowledge_subscribe",
      "Subscribe to a knowledge base (previews cost unless confirm=true).",
      schema({{"knowledgeId", id()}, {"confirm", {{"type", "boolean"}}}}, {"knowledgeId"}));
  return tools;
}

}  // namespace zembric::platform_mcp
