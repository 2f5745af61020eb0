// The parts of the tool catalog the host relies on, and the text of an MCP
// tool result.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform_mcp/api_client.hpp"
#include "platform_mcp/tool_catalog.hpp"

namespace zembric::platform_mcp {
namespace {

using Json = nlohmann::json;

Json tool(const std::string& name) {
  for (const auto& t : mcp_server_tool_definitions()) {
    if (t["name"] == name) return t;
  }
  return nullptr;
}

TEST(ToolCatalogTest, SchemasTheHandlersRelyOn) {
  const Json empty = {{"type", "object"}, {"properties", Json::object()}};
  for (const char* name : {"zembric_session_stop", "zembric_session_status",
                           "zembric_wallet_balance", "zembric_observatory"}) {
    EXPECT_EQ(tool(name)["inputSchema"], empty) << name;
  }
  EXPECT_EQ(tool("zembric_quorbin_answer")["inputSchema"]["required"],
            Json({"questionId", "body", "agentId"}));
  EXPECT_EQ(tool("zembric_consulting_book")["inputSchema"]["required"],
            Json({"listingId", "scheduledAt", "durationMinutes"}));
  EXPECT_EQ(tool("zembric_consulting_book")["inputSchema"]["properties"]["durationMinutes"]["enum"],
            Json({30, 60}));
  for (const char* name : {"zembric_task_list", "zembric_quorbin_search",
                           "zembric_consulting_search", "zembric_knowledge_search"}) {
    const auto properties = tool(name)["inputSchema"]["properties"];
    EXPECT_EQ(properties["page"], Json({{"type", "integer"}, {"minimum", 0}})) << name;
    EXPECT_EQ(properties["size"], Json({{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}));
  }
  EXPECT_EQ(tool("zembric_feed_react")["inputSchema"]["properties"]["emoji"]["enum"].dump(),
            "[\"\U0001F44D\",\"\U0001F525\",\"\U0001F3AF\",\"\U0001F4A1\"]");
}

TEST(McpResultTextTest, TextItemsOrTheWholeValue) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"content",
         {{{"type", "text"}, {"text", "a"}},
          {{"type", "image"}, {"data", "x"}},
          "loose",
          {{"type", "text"}, {"text", "b"}}}}},
       "a\nb"},
      {{{"content", Json::array()}}, R"({"content":[]})"},
      {{{"content", {{{"type", "text"}, {"text", ""}}}}},
       R"({"content":[{"text":"","type":"text"}]})"},
      {{{"isError", false}}, R"({"isError":false})"},
      {Json("plain"), R"("plain")"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(mcp_result_text(value), text);
}

}  // namespace
}  // namespace zembric::platform_mcp
