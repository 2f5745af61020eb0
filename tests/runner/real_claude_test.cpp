// The real claude tool (the pinned npm peer), run by the runner against the
// Messages API stand-in on loopback, as root on this machine: no request
// leaves the machine.

#include <gtest/gtest.h>

#include "runner/cli_invocation.hpp"
#include "runner/execute_task.hpp"
#include "runner_fakes.hpp"
#include "support/ipc_server_thread.hpp"
#include "support/messages_api_standin.hpp"
#include "support/recording_donor.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "task_ids.hpp"
#include "util/base64.hpp"

namespace zembric::runner {
namespace {

namespace fs = std::filesystem;

class RealClaudeTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    if (!fs::exists(test::claude_peer_bin_dir() / "claude")) {
      GTEST_SKIP() << "the claude peer is not installed (scripts/install-peers.sh)";
    }
  }

  StreamingRunParams streaming(std::string prompt) {
    StreamingRunParams p;
    p.started_at = std::chrono::steady_clock::now();
    p.model = "claude-sonnet-4-5";
    p.prompt = std::move(prompt);
    p.relay_tx = sink;
    p.session = session;
    p.work_dir = work_.path();
    p.delegation_id = kTask;
    p.limit = std::chrono::seconds(120);
    return p;
  }

  test::MessagesApiStandin api;
  std::shared_ptr<protocol::SessionKeySealer> session = testing::test_session();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  test::TempDir work_;
  test::TempDir tmp_;
  test::ScopedEnv path_{"PATH", test::claude_peer_bin_dir().string() + ":/usr/bin:/bin"};
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  test::ScopedEnv base_url_{"ANTHROPIC_BASE_URL", api.base_url()};
  test::ScopedEnv key_{"ANTHROPIC_API_KEY", "stand-in-key"};
  test::ScopedEnv secret_{"ZEMBRIC_ADMIN_SECRET", "do-not-leak"};
};

// A task without a session key: the JSON run, a plain text answer, the
// tool's own usage, and no tool offered to the model at all.
TEST_F(RealClaudeTest, JsonRunAnswersWithoutTools) {
  AssignedTask task;
  task.assignment.task_id = kTask;
  task.assignment.model = "claude-sonnet-4-5";
  task.assignment.cli_binary = "claude";
  task.choice = select_model(task.assignment, "donor");
  task.assignment.encrypted_envelope = util::encode_base64url(std::string_view("hello"));
  task.relay_tx = sink;
  const auto outcome = test::run_task([&] { return execute_task(task); });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(outcome.output.starts_with("stand-in answer to ")) << outcome.output;
  EXPECT_GE(outcome.prompt_tokens, 11u);
  bool asked = false;
  for (const auto& request : api.requests()) {
    if (request["path"].get<std::string>().rfind("/v1/messages", 0) != 0) continue;
    asked = true;
    const auto& body = request["body"];
    EXPECT_TRUE(!body.contains("tools") || body["tools"].empty()) << body["tools"].dump();
    EXPECT_EQ(body.dump().find("do-not-leak"), std::string::npos);
  }
  EXPECT_TRUE(asked);
}

// Streaming: the model asks for Bash and the tool refuses it; the refusal
// comes back as the sealed answer.
TEST_F(RealClaudeTest, StreamingRefusesBash) {
  const auto result =
      test::run_task([&] { return run_model_cli_streaming(streaming("please USE-BASH now")); });
  EXPECT_EQ(result.outcome.exit_code, 0);
  EXPECT_NE(result.outcome.output.find("No such tool available: Bash"), std::string::npos)
      << result.outcome.output;
  EXPECT_FALSE(fs::exists("/tmp/zembric-bash-ran"));
  ASSERT_TRUE(result.cli_session_id);
  const auto frames = sink->frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(std::get<protocol::TaskTokenPayload>(frames.back()).is_last);
  EXPECT_GT(result.outcome.prompt_tokens, 0u);  // from the final result line
}

// The relayed tool path end to end, both ways the runner starts the tool
// with a relay: the model asks for mcp__zembric__read, the real tool starts
// this daemon's bridge from the runner's own MCP configuration and arguments,
// the bridge forwards the call to the donor's socket, and the donor's answer
// reaches the model.
class RealClaudeRelayTest : public RealClaudeTest {
 protected:
  void SetUp() override {
    RealClaudeTest::SetUp();
    if (IsSkipped()) return;
    test::RecordingDonor::Script script;
    script.dispatch = {true, nlohmann::json("first line of notes.txt"), std::nullopt};
    donor->script(script);
    donor_thread = std::make_unique<test::IpcServerThread>(socket_path(), donor);
    fs::create_directories(product_dir());
    config = mcp_config_path(product_dir(), kTask);
    test::write_file(
        config, build_mcp_config_json(ZEMBRIC_DAEMON_BINARY, kTask, bridge_environment(), false));
  }

  std::string socket_path() const { return (home() / "donor.sock").string(); }

  // The donor saw the catalog fetch and then the one dispatch of the read.
  void expect_read_reached_the_donor() const {
    std::vector<std::string> methods;
    for (const auto& request : donor->seen()) methods.push_back(request["method"]);
    EXPECT_EQ(methods, (std::vector<std::string>{"mcp.get_catalog", "mcp.dispatch_tool"}));
    const auto seen = donor->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["params"], nlohmann::json({{"delegation_id", kTask.to_string()},
                                                 {"method", "read"},
                                                 {"params", {{"path", "notes.txt"}}}}));
    bool offered = false;
    for (const auto& request : api.requests()) {
      for (const auto& tool : request["body"].value("tools", nlohmann::json::array())) {
        offered = offered || tool["name"] == "mcp__zembric__read";
        EXPECT_NE(tool["name"], "Bash");
      }
    }
    EXPECT_TRUE(offered);
  }

  std::shared_ptr<test::RecordingDonor> donor = std::make_shared<test::RecordingDonor>();
  std::unique_ptr<test::IpcServerThread> donor_thread;
  test::ScopedEnv socket_env_{"ZEMBRIC_TEST_IPC_SOCKET", socket_path()};
  fs::path config;
};

TEST_F(RealClaudeRelayTest, StreamingRunRelaysTheReadTool) {
  auto params = streaming("please read notes.txt");
  params.mcp_config_path = config;
  const auto result = test::run_task([&] { return run_model_cli_streaming(params); });
  EXPECT_EQ(result.outcome.exit_code, 0);
  EXPECT_NE(result.outcome.output.find("notes.txt says: first line of notes.txt"),
            std::string::npos)
      << result.outcome.output;
  expect_read_reached_the_donor();
}

TEST_F(RealClaudeRelayTest, JsonRunRelaysTheReadTool) {
  ModelRunParams params;
  params.model = "claude-sonnet-4-5";
  params.prompt = "please read notes.txt";
  params.work_dir = work_.path();
  params.json_output = true;
  params.mcp_config_path = config;
  params.limit = std::chrono::seconds(120);
  const auto result = test::run_task([&] { return run_model_cli_sequence(params); });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.parsed.text.starts_with("notes.txt says: first line of notes.txt"))
      << result.parsed.text;
  expect_read_reached_the_donor();
}

TEST_F(RealClaudeTest, UnknownResumeTargetIsStale) {
  auto params = streaming("hello");
  params.resume_session_id = "00000000-0000-4000-8000-000000000000";
  const auto result = test::run_task([&] { return run_model_cli_streaming(params); });
  EXPECT_TRUE(result.stale_resume);
  EXPECT_NE(result.outcome.exit_code, 0);
  EXPECT_TRUE(sink->frames().empty());
}

}  // namespace
}  // namespace zembric::runner
