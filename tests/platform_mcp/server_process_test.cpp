// mcp-serve as a whole process, fed lines on standard input: the framing,
// which messages get a reply and its exact bytes. Standard output must hold
// reply lines and nothing else.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/run_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::platform_mcp {
namespace {

class McpServeProcessTest : public test::TempHomeTest {
 protected:
  test::ProcessResult serve(std::string input) {
    return test::run_process({ZEMBRIC_DAEMON_BINARY, "mcp-serve"},
                             {.input = std::move(input),
                              .env = {{"HOME", home().string()},
                                      {"ZEMBRIC_LOG_FILTER", std::nullopt},
                                      {"ZEMBRIC_RELAY_URL", "http://127.0.0.1:9"},
                                      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}});
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) out.push_back(line);
    return out;
  }
};

TEST_F(McpServeProcessTest, RepliesOnlyToRequestsWithAnId) {
  const std::string long_id(20000, 'x');
  const auto result = serve(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "   \t \n"
      "\n"
      "  {\"id\":\"text\",\"method\":\"ping\"}  \r\n"
      "[{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}]\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"id\":2.5,\"method\":\"PING\"}\n"
      "{\"id\":null,\"result\":{}}\n"
      "{\"id\":7,\"method\":\"ping\" oops\n"
      "{\"id\":\"" +
      long_id +
      "\",\"method\":\"ping\",\"jsonrpc\":\"1.0\"}\n"
      "{\"id\":9,\"method\":\"ping\"}");
  EXPECT_EQ(result.status, 0) << result.err;
  const auto replies = lines(result.out);
  ASSERT_EQ(replies.size(), 7u) << result.out;
  EXPECT_EQ(replies[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(replies[1], R"({"jsonrpc":"2.0","id":"text","result":{}})");
  EXPECT_EQ(
      replies[2],
      R"({"jsonrpc":"2.0","id":2.5,"error":{"code":-32601,"message":"Method not found: PING"}})");
  EXPECT_EQ(
      replies[3],
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: "}})");
  EXPECT_TRUE(replies[4].starts_with(
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )"))
      << replies[4];
  EXPECT_EQ(replies[5], R"({"jsonrpc":"2.0","id":")" + long_id + R"(","result":{}})");
  EXPECT_EQ(replies[6], R"({"jsonrpc":"2.0","id":9,"result":{}})");
  EXPECT_TRUE(result.out.ends_with("}\n"));
  EXPECT_NE(result.err.find("zembric MCP server exiting"), std::string::npos) << result.err;
}

TEST_F(McpServeProcessTest, InitializeAndToolListInAnyOrder) {
  const auto result = serve(
      "{\"id\":1,\"method\":\"tools/list\"}\n"
      "{\"id\":2,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"1999-01-01\"}}\n"
      "{\"id\":3,\"method\":\"tools/list\"}\n");
  EXPECT_EQ(result.status, 0) << result.err;
  const auto replies = lines(result.out);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].substr(replies[0].find("\"result\"")),
            replies[2].substr(replies[2].find("\"result\"")));
  const auto tools = nlohmann::json::parse(replies[0])["result"]["tools"];
  ASSERT_EQ(tools.size(), 17u);
  EXPECT_EQ(tools.front()["name"], "zembric_session_start");
  EXPECT_EQ(tools.back()["name"], "zembric_knowledge_subscribe");
  EXPECT_TRUE(replies[1].starts_with(
      R"({"jsonrpc":"2.0","id":2,"result":{"capabilities":{"tools":{}},"instructions":"Zembric runs)"));
  EXPECT_TRUE(replies[1].ends_with(
      R"(zembric_task_result for the streamed answer.","protocolVersion":"2024-11-05","serverInfo":{"name":"zembric","version":"0.4.15"}}})"));
}

TEST_F(McpServeProcessTest, EndOfInputRightAwaySucceedsSilently) {
  const auto result = serve("");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
}

TEST_F(McpServeProcessTest, InvalidUtf8EndsTheServer) {
  const auto result = serve("{\"id\":1,\"method\":\"ping\"}\n\xff\xfe\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.out).size(), 1u);
  EXPECT_NE(result.err.find("Error: read stdin"), std::string::npos) << result.err;
}

// A request line past the sockets' 64 MiB is not read into memory whole: it
// is answered with a parse error, and the server goes on with the next line.
TEST_F(McpServeProcessTest, ALineOverTheLimitIsAnsweredWithAParseErrorAndServingGoesOn) {
  const std::string pad((std::size_t{64} << 20) + 1, 'x');
  const auto result = serve("{\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"" + pad +
                            "\"}}\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(result.status, 0) << result.err;
  const auto replies = lines(result.out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse )"
                        R"(error: line longer than 67108864 bytes"}})");
  EXPECT_EQ(replies[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

}  // namespace
}  // namespace zembric::platform_mcp
