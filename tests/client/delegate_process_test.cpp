// `zembric-daemon delegate` as a whole process, as a user runs it: it starts
// the real user daemon itself, which talks to the stand-in of the service
// (REST and relay on one host), while the test plays the donor on the relay.
// The cases share one user daemon and one donor, as a user's successive
// commands would.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "context/user_allowlist.hpp"
#include "daemon_processes.hpp"
#include "signed_in_user.hpp"
#include "support/inheritable_descriptors.hpp"
#include "support/run_process.hpp"
#include "support/scripted_donor.hpp"

namespace zembric::client {
namespace {

using AfterAccept = test::ScriptedDonor::AfterAccept;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DelegateProcessTest : public SignedInUserTest {
 protected:
  test::ProcessResult delegate(std::vector<std::string> args, std::string input) const {
    auto command = daemon_command("delegate");
    command.insert(command.end(), args.begin(), args.end());
    test::ProcessOptions options{.input = std::move(input),
                                 .env = {{"ZEMBRIC_LOG", "error"},
                                         {"ZEMBRIC_LOG_FILTER", std::nullopt},
                                         {"NO_COLOR", std::nullopt},
                                         {"DISPLAY", std::nullopt},
                                         {"WAYLAND_DISPLAY", std::nullopt}}};
    for (const auto& [name, value] : user_env()) options.env.emplace(name, value);
    return test::run_process(command, options);
  }

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    AfterAccept after_accept = AfterAccept::answer;
    std::vector<std::string> chunks;
    std::string answer;
    std::int32_t exit_code = 0;
    std::string prompt_seen;  // by the donor
    int status = 0;
    std::string out;
    std::vector<std::string> err_parts;
  };

  // Runs the commands one after the other, the donor playing each case's
  // part; all of them reach the user daemon the first one started.
  void run_cases(const std::vector<Case>& cases) {
    serve_donor_while([&]() -> async::Task<void> {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        donor_.after_accept = c.after_accept;
        donor_.chunks = c.chunks;
        donor_.answer = c.answer;
        donor_.exit_code = c.exit_code;
        donor_.envelope.reset();
        const auto result = co_await async::run_blocking([&] { return delegate(c.args, c.input); });
        EXPECT_EQ(result.status, c.status) << result.err << daemon_log();
        EXPECT_EQ(result.out, c.out);
        for (const auto& part : c.err_parts) {
          EXPECT_TRUE(contains(result.err, part)) << part << "\n---\n" << result.err;
        }
        // Standard error is a pipe: no escape sequences.
        EXPECT_FALSE(contains(result.err, "\x1b"));
        EXPECT_EQ(donor_.envelope ? donor_.envelope->prompt : "(no task)", c.prompt_seen);
      }
    });
    EXPECT_EQ(user_daemons_with_home(home()).size(), 1u);
  }
};

TEST_F(DelegateProcessTest, AnsweredDelegationsPrintTheAnswerAndSucceed) {
  run_cases({
      {.name = "prompt from the option",
       .args = {"--prompt", "What is six times seven?"},
       .input = "",
       .after_accept = AfterAccept::answer,
       .chunks = {"The answer ", "is 42."},
       .answer = "The answer is 42.",
       .exit_code = 0,
       .prompt_seen = "What is six times seven?",
       .status = 0,
       .out = "The answer is 42.\n",
       .err_parts = {"Submitting delegation...\n", "coins, cap 500)\n",
                     "Waiting for result (timeout 300s)...\n",
                     "[exit 0 | 1500 prompt + 700 completion tokens | 0 ms]\n",
                     // 2200 tokens cost 3 coins; the list price is three times that.
                     "saved 66% vs direct API (direct API price: about 9 coins)\n"}},
      {.name = "prompt from a pipe",
       .args = {},
       .input = "hi\n",
       .after_accept = AfterAccept::answer,
       .chunks = {"hello ", "there"},
       .answer = "hello there",
       .exit_code = 0,
       .prompt_seen = "hi\n",
       .status = 0,
       .out = "hello there\n",
       .err_parts = {"[exit 0 | 1500 prompt + 700 completion tokens | 0 ms]\n"}},
      // The donor's runner failed before the model said anything: its text
      // comes only with the result. A ready result is a success whatever
      // its exit code; the code shows in the usage line.
      {.name = "the donor's run fails",
       .args = {"--prompt", "x"},
       .input = "",
       .after_accept = AfterAccept::answer,
       .chunks = {},
       .answer = "Task execution failed: model CLI not found",
       .exit_code = -1,
       .prompt_seen = "x",
       .status = 0,
       .out = "Task execution failed: model CLI not found\n",
       .err_parts = {"[exit -1 | 1500 prompt + 700 completion tokens | 0 ms]\n"}},
  });
}

TEST_F(DelegateProcessTest, UnansweredDelegationsEndWithStatusOne) {
  run_cases({
      {.name = "the donor never answers",
       .args = {"--prompt", "x", "--timeout", "1"},
       .input = "",
       .after_accept = AfterAccept::silent,
       .chunks = {},
       .answer = "",
       .exit_code = 0,
       .prompt_seen = "x",
       .status = 1,
       .out = "\n",
       .err_parts = {"Waiting for result (timeout 1s)...\n",
                     "did not complete within 1s.\nThe task is still running on the donor. To "
                     "wait longer, retry with\na higher --timeout value, or check status via "
                     "the REST API.\n"}},
      // Last: the donor is gone afterwards. The wait ends when the service
      // reports the failure, well before the time-out.
      {.name = "the donor goes offline mid-task",
       .args = {"--prompt", "x", "--timeout", "20"},
       .input = "",
       .after_accept = AfterAccept::leave,
       .chunks = {},
       .answer = "",
       .exit_code = 0,
       .prompt_seen = "x",
       .status = 1,
       .out = "\n",
       .err_parts = {"Error: task failed [DONOR_DISCONNECTED]: The donor went offline mid-task. "
                     "Unfinished work is not charged - just send it again.\n"}},
  });
}

// A command the donor's agent runs on this machine holds its three standard
// streams and nothing of the user daemon's: not its connection to the
// service, not its clients' connections on the pipe.
TEST_F(DelegateProcessTest, ARelayedCommandHoldsOnlyItsStandardStreams) {
  context::UserAllowlist allowlist;
  allowlist.bash_patterns = {"ls"};
  context::save_user_allowlist(allowlist);
  donor_.tool_call =
      protocol::ToolCallEnvelope{.method = "bash", .params = {{"command", "ls -l /proc/self/fd/"}}};
  run_cases({{.name = "a listing of the command's descriptors",
              .args = {"--prompt", "list your descriptors"},
              .input = "",
              .after_accept = AfterAccept::answer,
              .chunks = {},
              .answer = "listed",
              .exit_code = 0,
              .prompt_seen = "list your descriptors",
              .status = 0,
              .out = "listed\n",
              .err_parts = {}}});
  ASSERT_TRUE(donor_.tool_result.has_value()) << daemon_log();
  ASSERT_TRUE(donor_.tool_result->success) << donor_.tool_result->error.value_or("");
  const auto listing =
      donor_.tool_result->result.value_or(nlohmann::json::object()).value("stdout", std::string());
  EXPECT_NE(listing.find(" 2 -> "), std::string::npos) << listing;
  EXPECT_EQ(test::descriptors_above_stderr(listing), std::vector<std::string>{}) << listing;
}

}  // namespace
}  // namespace zembric::client
