// The `context` commands as whole processes: `context prompt` on a real
// terminal against a scripted user daemon socket.

#include <gtest/gtest.h>

#include "support/fake_user_daemon.hpp"
#include "support/run_process.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_session.hpp"

namespace zembric::daemon {
namespace {

using nlohmann::json;

json pending(json prompt) {
  return {{"jsonrpc", "2.0"}, {"result", {{"prompt", prompt}}}};
}

json confirm(std::string id) {
  return {{"confirm_id", std::move(id)},
          {"project_key", "/home/me/app"},
          {"stance", "strict"},
          {"shape_hash", "feed"},
          {"counts", {{"hooks", 0}}}};
}

const json kAccepted = {{"jsonrpc", "2.0"}, {"result", nullptr}};

class ContextProcessTest : public test::TempHomeTest {
 protected:
  std::string socket() const { return (home() / "user.sock").string(); }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home().string()},
            {"ZEMBRIC_TEST_IPC_SOCKET", socket()},
            {"ZEMBRIC_LOG", "error"},
            {"NO_COLOR", "1"}};
  }
};

TEST_F(ContextProcessTest, PromptOnATerminalSendsTheTypedChoiceAndEndsWithOnce) {
  test::FakeUserDaemon daemon(socket(), {pending(nullptr), pending(confirm("c-9")), kAccepted});
  test::TmuxSession terminal(home(), {ZEMBRIC_DAEMON_BINARY, "context", "prompt", "--once"}, env());
  ASSERT_TRUE(terminal.wait_for("  choice (1-3): ")) << terminal.screen();
  EXPECT_NE(terminal.screen().find("Context bundle confirm\n"
                                   "  project:     /home/me/app\n"
                                   "  stance:      strict\n"
                                   "  shape:       feed\n"
                                   "  counts:      {\"hooks\":0}\n"
                                   "  options: [1] approve  [2] approve_once  [3] reject\n"),
            std::string::npos)
      << terminal.screen();
  terminal.type_line("2");
  ASSERT_TRUE(terminal.wait_for("  -> approve_once sent\n[exit 0]")) << terminal.screen();
  ASSERT_TRUE(daemon.wait_for_requests(3));
  EXPECT_EQ(daemon.requests()[2]["params"],
            (json{{"confirm_id", "c-9"}, {"decision", "approve_once"}}));
}

TEST_F(ContextProcessTest, PromptEndsCleanlyWhenTheTerminalInputCloses) {
  test::FakeUserDaemon daemon(socket(), {pending(confirm("c-1"))});
  test::TmuxSession terminal(home(), {ZEMBRIC_DAEMON_BINARY, "context", "prompt"}, env());
  ASSERT_TRUE(terminal.wait_for("  choice (1-3): ")) << terminal.screen();
  terminal.send_key("C-d");
  ASSERT_TRUE(terminal.wait_for("(stdin closed; exiting)\n[exit 0]")) << terminal.screen();
  EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST_F(ContextProcessTest, PromptWithoutADaemonFailsWithStatusOne) {
  auto vars = env();
  const auto result = test::run_process({ZEMBRIC_DAEMON_BINARY, "context", "prompt"},
                                        {.input = {}, .env = {vars.begin(), vars.end()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: connecting to daemon named pipe " + socket()))
      << result.err;
}

}  // namespace
}  // namespace zembric::daemon
