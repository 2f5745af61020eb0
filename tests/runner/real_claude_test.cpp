// The real claude tool (the pinned npm peer), run by the runner against the
// Messages API stand-in on loopback, as root on this machine: no request
// leaves the machine.

#include <gtest/gtest.h>

#include "http/run_task.hpp"
#include "runner/execute_task.hpp"
#include "runner_fakes.hpp"
#include "support/messages_api_standin.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace zembric::runner {
namespace {

namespace fs = std::filesystem;

const auto kTask = util::Uuid::parse("11111111-2222-4333-8444-555555555555");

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
