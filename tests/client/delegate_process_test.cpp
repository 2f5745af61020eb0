// `zembric-daemon delegate` as a whole process, as a user runs it: it starts
// the real user daemon itself, which talks to the stand-in of the service
// (REST and relay on one host), while the test plays the donor on the relay.
// The cases share one user daemon and one donor, as a user's successive
// commands would.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/access_token.hpp"
#include "async/blocking.hpp"
#include "async/task_group.hpp"
#include "context/user_allowlist.hpp"
#include "core/daemon_mode.hpp"
#include "core/session_crypto.hpp"
#include "daemon_processes.hpp"
#include "support/full_service_standin.hpp"
#include "support/inheritable_descriptors.hpp"
#include "support/run_process.hpp"
#include "support/scripted_donor.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"
#include "util/time.hpp"

namespace zembric::client {
namespace {

namespace asio = async::asio;
using namespace std::chrono_literals;
using AfterAccept = test::ScriptedDonor::AfterAccept;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DelegateProcessTest : public test::TempHomeTest {
 protected:
  DelegateProcessTest() {
    standin_.account.accept_access_token("access-1");
    standin_.account.accept_refresh_token("refresh-1");
    standin_.account.accept_access_token("donor-token");
    standin_.serve_user_keys(escrow_, vault_);
    account::open_device_token_store()->save(
        core::TokenSet("access-1", "refresh-1", util::now_utc() + std::chrono::hours(1)));
  }

  ~DelegateProcessTest() override { stop_user_daemons(home(), socket_path()); }

  std::string socket_path() const { return (home() / "user.sock").string(); }

  test::ProcessResult delegate(std::vector<std::string> args, std::string input,
                               std::string socket) const {
    const auto base = standin_.service.base_url();
    args.insert(args.begin(), {ZEMBRIC_DAEMON_BINARY, "--relay-url", base, "delegate"});
    return test::run_process(args, {.input = std::move(input),
                                    .env = {{"HOME", home().string()},
                                            {"ZEMBRIC_TEST_IPC_SOCKET", std::move(socket)},
                                            {"ZEMBRIC_RELAY_URL", base},
                                            {"ZEMBRIC_POLICY_PUBKEY", policy_key_},
                                            {"ZEMBRIC_LOG", "error"},
                                            {"ZEMBRIC_LOG_FILTER", std::nullopt},
                                            {"NO_COLOR", std::nullopt},
                                            {"DISPLAY", std::nullopt},
                                            {"WAYLAND_DISPLAY", std::nullopt}}});
  }

  // What the user daemons this test started left in their log.
  std::string daemon_log() const {
    std::error_code ec;
    return std::filesystem::exists(product_dir() / "zembric-daemon.log", ec)
               ? test::read_file(product_dir() / "zembric-daemon.log")
               : std::string();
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
    auto& donor = donor_;
    async::Runtime runtime;
    runtime.block_on([&]() -> async::Task<void> {
      co_await async::with_task_group(
          co_await asio::this_coro::executor, [&](async::TaskGroup& group) -> async::Task<void> {
            group.spawn(donor.run());
            EXPECT_TRUE(co_await async::run_blocking(
                [&] { return standin_.delegations.wait_for_donors(1); }));
            for (const auto& c : cases) {
              SCOPED_TRACE(c.name);
              donor.after_accept = c.after_accept;
              donor.chunks = c.chunks;
              donor.answer = c.answer;
              donor.exit_code = c.exit_code;
              donor.envelope.reset();
              const auto result = co_await async::run_blocking(
                  [&] { return delegate(c.args, c.input, socket_path()); });
              EXPECT_EQ(result.status, c.status) << result.err << daemon_log();
              EXPECT_EQ(result.out, c.out);
              for (const auto& part : c.err_parts) {
                EXPECT_TRUE(contains(result.err, part)) << part << "\n---\n" << result.err;
              }
              // Standard error is a pipe: no escape sequences.
              EXPECT_FALSE(contains(result.err, "\x1b"));
              EXPECT_EQ(donor.envelope ? donor.envelope->prompt : "(no task)", c.prompt_seen);
            }
          });
    });
    EXPECT_EQ(user_daemons_with_home(home()).size(), 1u);
  }

  test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  test::FullServiceStandin standin_{/*opening_balance=*/5000};
  std::string policy_key_ = standin_.policy.public_key_b64();
  core::X25519KeyPair escrow_ = core::generate_x25519_key_pair();
  core::X25519KeyPair vault_ = core::generate_x25519_key_pair();
  test::ScriptedDonor donor_{.relay_url = standin_.service.relay().url("/ws/donor")};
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
