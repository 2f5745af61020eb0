// The official MCP SDK client (Node) starts `zembric-daemon mcp-serve` as an
// MCP host would, against the service stand-in and a scripted user daemon:
// the handshake, the tool list with schemas an independent validator accepts,
// each tool group, and a ping answered while a long tool call waits.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/access_token.hpp"
#include "platform_mcp/tool_fixture.hpp"
#include "support/run_process.hpp"

namespace zembric::platform_mcp::tool_tests {
namespace {

class SdkPeerTest : public ToolsTest {
 protected:
  zembric::test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

TEST_F(SdkPeerTest, OfficialClientDrivesEveryToolGroup) {
  const std::string peers = ZEMBRIC_SOURCE_DIR "/tests/peers";
  ASSERT_TRUE(std::filesystem::exists(peers + "/node_modules/@modelcontextprotocol/sdk"))
      << "run scripts/install-peers.sh";

  // The server reads tokens as every process of the user does.
  account::open_device_token_store()->save(
      core::TokenSet("access-0", "refresh-0", util::now_utc() + std::chrono::hours(1)));
  auto script = ScriptedUserDaemon::accepting(kTask, 4, 8);
  script.outcome = {ipc::DelegationReady{"held answer", 0, 1, 2, 3}};
  script.hold_result = true;
  user_daemon->script(script);
  start_user_daemon();
  service.on("GET", "/observatory", [daemon = user_daemon](const zembric::test::StandinRequest&) {
    daemon->release();
    return zembric::test::StandinResponse::json(200, R"({"activeAgents":1})");
  });

  const Json env = {{"HOME", home().string()},
                    {"ZEMBRIC_RELAY_URL", service.base_url()},
                    {"ZEMBRIC_TEST_IPC_SOCKET", socket_path},
                    {"no_proxy", "127.0.0.1,localhost"},
                    {"NO_PROXY", "127.0.0.1,localhost"}};
  const auto run =
      zembric::test::run_process({"node", ZEMBRIC_TEST_DATA_DIR "/sdk_client.mjs", peers,
                                  ZEMBRIC_DAEMON_BINARY, env.dump(), kTask.to_string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto seen = Json::parse(run.out);

  EXPECT_EQ(seen["server"], Json({{"name", "zembric"}, {"version", "0.4.15"}}));
  EXPECT_TRUE(seen["instructions"].get<std::string>().starts_with("Zembric runs a prompt"));
  ASSERT_EQ(seen["tools"].size(), 17u);
  EXPECT_EQ(seen["tools"][3], "zembric_submit_task");

  EXPECT_TRUE(seen["pingAnsweredWhileBusy"].get<bool>());
  EXPECT_EQ(seen["slowResult"]["text"],
            "Status: COMPLETED  [1 prompt + 2 completion tokens, 3 ms]\n\nheld answer");
  EXPECT_EQ(seen["observatory"]["text"], "{\n  \"activeAgents\": 1\n}");

  EXPECT_TRUE(seen["session"][0]["text"].get<std::string>().starts_with(
      "Zembric mode ON (5 min idle window)."));
  EXPECT_TRUE(seen["session"][1]["text"].get<std::string>().starts_with("Zembric mode is ON"));
  EXPECT_TRUE(seen["session"][2]["text"].get<std::string>().starts_with("Zembric mode OFF."));

  EXPECT_FALSE(seen["submit"]["isError"].get<bool>());
  EXPECT_NE(seen["submit"]["text"].get<std::string>().find("- Task ID: " + kTask.to_string()),
            std::string::npos);
  EXPECT_EQ(user_daemon->seen().submits.at(0).prompt, "summarise the README");

  EXPECT_TRUE(seen["list"]["text"].get<std::string>().starts_with("Recent tasks (newest first):"));
  EXPECT_FALSE(seen["search"]["isError"].get<bool>());
  EXPECT_EQ(seen["refused"], Json({{"text", "Error: `postId` must be a UUID"}, {"isError", true}}));
  EXPECT_EQ(seen["unknown"], Json({{"text", "Unknown tool: zembric_nothing"}, {"isError", true}}));

  std::vector<std::string> targets;
  for (const auto& request : service_requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/observatory",
                         "/delegations?page=0&size=3",
                         "/quorbin/questions?status=OPEN&domainTag=c%2B%2B%20%26%20rust&page=0&"
                         "size=10",
                     }));
}

}  // namespace
}  // namespace zembric::platform_mcp::tool_tests
