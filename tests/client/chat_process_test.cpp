// The chat on a real terminal (tmux) as a person uses it: against the real
// user daemon it starts, the service stand-in with its wallet, and a donor
// played on the relay. The questions a turn brings wait for the person and
// take only lines meant for them; every session the person leaves, by a
// fresh session or by Ctrl-C, is settled.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "account/access_token.hpp"
#include "async/blocking.hpp"
#include "async/task_group.hpp"
#include "core/session_crypto.hpp"
#include "daemon_processes.hpp"
#include "ipc/client.hpp"
#include "support/background_process.hpp"
#include "support/full_service_standin.hpp"
#include "support/scripted_donor.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_session.hpp"
#include "util/time.hpp"

namespace zembric::client {
namespace {

namespace asio = async::asio;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ChatProcessTest : public test::TempHomeTest {
 protected:
  ChatProcessTest() {
    standin_.account.accept_access_token("access-1");
    standin_.account.accept_refresh_token("refresh-1");
    standin_.account.accept_access_token("donor-token");
    standin_.serve_user_keys(escrow_, vault_);
    account::open_device_token_store()->save(
        core::TokenSet("access-1", "refresh-1", util::now_utc() + std::chrono::hours(1)));
    std::filesystem::create_directories(project());
    test::write_file(project() / "CLAUDE.md", "# Keep answers short.\n");
    // A server of the user's that the donor's agent may ask to use.
    test::write_file(home() / "notes_server.py", R"(import json, sys
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message.get("method")
    if method == "initialize":
        result = {"protocolVersion": message["params"].get("protocolVersion", "2024-11-05"),
                  "capabilities": {"tools": {}}, "serverInfo": {"name": "notes", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "search", "description": "Searches the notes",
                             "inputSchema": {"type": "object"}}]}
    else:
        result = {}
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
)");
    std::filesystem::create_directories(home() / ".claude");
    test::write_file(home() / ".claude" / "mcp.json",
                     R"({"mcpServers":{"notes":{"command":"/usr/bin/python3","args":[")" +
                         (home() / "notes_server.py").string() + R"("]}}})");
    // The answer comes with the result alone, so the screen shows its text.
    donor_.chunks.clear();
  }

  ~ChatProcessTest() override { stop_user_daemons(); }

  std::filesystem::path project() const { return home() / "project"; }
  std::string socket_path() const { return (home() / "user.sock").string(); }

  std::unique_ptr<test::TmuxSession> chat() const {
    const auto base = standin_.service.base_url();
    return std::make_unique<test::TmuxSession>(
        home(),
        std::vector<std::string>{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project().string(),
                                 ZEMBRIC_DAEMON_BINARY, "--relay-url", base, "chat"},
        std::map<std::string, std::string>{{"HOME", home().string()},
                                           {"ZEMBRIC_TEST_IPC_SOCKET", socket_path()},
                                           {"ZEMBRIC_RELAY_URL", base},
                                           {"ZEMBRIC_POLICY_PUBKEY", policy_key_},
                                           {"ZEMBRIC_LOG", "info"},
                                           {"NO_COLOR", "1"},
                                           {"TERM", "xterm-256color"},
                                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                                           {"NO_PROXY", "127.0.0.1,localhost"},
                                           {"no_proxy", "127.0.0.1,localhost"}});
  }

  // Runs `body` (blocking calls allowed) while the donor serves on the relay.
  void with_donor(const std::function<void()>& body) {
    async::Runtime runtime;
    runtime.block_on([&]() -> async::Task<void> {
      co_await async::with_task_group(
          co_await asio::this_coro::executor, [&](async::TaskGroup& group) -> async::Task<void> {
            group.spawn(donor_.run());
            EXPECT_TRUE(co_await async::run_blocking(
                [&] { return standin_.delegations.wait_for_donors(1); }));
            co_await async::run_blocking([&] { body(); });
          });
    });
  }

  // Waits (bounded, generously) until the screen shows `part` `count` times.
  static bool wait_for_count(const test::TmuxSession& session, const std::string& part,
                             std::size_t count) {
    return test::wait_until([&] { return count_of(session.screen(), part) >= count; });
  }

  std::string daemon_log() const {
    std::error_code ec;
    return std::filesystem::exists(product_dir() / "zembric-daemon.log", ec)
               ? test::read_file(product_dir() / "zembric-daemon.log")
               : std::string();
  }

  void stop_user_daemons() {
    if (user_daemons_with_home(home()).empty()) return;
    async::Runtime client;
    const auto path = socket_path();
    client.block_on([&]() -> async::Task<void> {
      try {
        co_await ipc::call_daemon_ipc(path, ipc::ServingMode::user, "shutdown", nullptr);
      } catch (const std::exception&) {
        // Gone already, or gone before it answered.
      }
    });
    for (const auto pid : wait_for_user_daemon_count(home(), 0)) ::kill(pid, SIGKILL);
  }

  static constexpr const char* kReady = "Type a message and press Enter.";
  static constexpr const char* kContextQuestion =
      "Send it? [o]nce / [a]lways for this shape / [n]o: ";

  test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  test::FullServiceStandin standin_{/*opening_balance=*/5000};
  std::string policy_key_ = standin_.policy.public_key_b64();
  core::X25519KeyPair escrow_ = core::generate_x25519_key_pair();
  core::X25519KeyPair vault_ = core::generate_x25519_key_pair();
  test::ScriptedDonor donor_{.relay_url = standin_.service.relay().url("/ws/donor")};
};

// Past the daemon's own 5 s the question still waits for the person, and
// their no keeps the project's context home.
TEST_F(ChatProcessTest, AContextQuestionWaitsForThePersonWhoseNoKeepsTheContextHome) {
  with_donor([&] {
    const auto session = chat();
    ASSERT_TRUE(session->wait_for(kReady)) << session->screen();
    session->type_line("hello");
    ASSERT_TRUE(session->wait_for(kContextQuestion)) << session->screen() << daemon_log();
    // The person thinks it over for longer than an untaken question waits.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(session->screen().find("The context question closed"), std::string::npos);
    session->type_line("n");
    ASSERT_TRUE(session->wait_for("context-bundle confirmation rejected"))
        << session->screen() << daemon_log();
    EXPECT_EQ(session->screen().find("no pending context confirm"), std::string::npos);
    EXPECT_FALSE(donor_.envelope.has_value());
    for (const auto& id : standin_.delegations.delegation_ids()) {
      EXPECT_FALSE(standin_.delegations.delegation(id)->envelope_body.has_value()) << id;
    }
    session->type_line("/exit");
    ASSERT_TRUE(session->wait_for("[exit 0]")) << session->screen();
  });
}

// One question at a time: the agent's permission request comes once the
// context question is answered, with the seconds it has left, and the
// person's yes reaches the agent.
TEST_F(ChatProcessTest, APermissionRequestFollowsTheContextQuestionWithItsSecondsLeft) {
  donor_.permission_request = protocol::PermissionRequestEnvelope{
      .server_name = "notes", .tool_name = "search", .rationale = "to look it up"};
  with_donor([&] {
    const auto session = chat();
    ASSERT_TRUE(session->wait_for(kReady)) << session->screen();
    session->type_line("hello");
    ASSERT_TRUE(session->wait_for(kContextQuestion)) << session->screen() << daemon_log();
    session->type_line("o");
    ASSERT_TRUE(session->wait_for("The agent wants to use search (via notes): to look it up"))
        << session->screen() << daemon_log();
    ASSERT_TRUE(session->wait_for(" s left): ")) << session->screen();
    EXPECT_NE(session->screen().find("Allow? [o]nce / [s]ession / [d]eny ("), std::string::npos);
    session->type_line("o");
    ASSERT_TRUE(session->wait_for("final answer [allow_once]")) << session->screen();
    session->type_line("/exit");
    ASSERT_TRUE(session->wait_for("[exit 0]")) << session->screen();
  });
  ASSERT_TRUE(donor_.grant.has_value());
  EXPECT_EQ(donor_.grant->decision, protocol::PermissionDecision::allow_once);
}

// A question that lapsed says so on a line of its own, and the lines typed
// after it are the chat's: a message for the next turn, then the end.
TEST_F(ChatProcessTest, AfterAPermissionRequestLapsedTheNextLinesAreTheChats) {
  donor_.permission_request = protocol::PermissionRequestEnvelope{
      .server_name = "notes", .tool_name = "search", .rationale = std::nullopt};
  with_donor([&] {
    const auto session = chat();
    ASSERT_TRUE(session->wait_for(kReady)) << session->screen();
    session->type_line("hello");
    ASSERT_TRUE(session->wait_for(kContextQuestion)) << session->screen() << daemon_log();
    session->type_line("o");
    ASSERT_TRUE(session->wait_for(" s left): ")) << session->screen() << daemon_log();
    // Nobody answers: the request's own 20 s run out.
    ASSERT_TRUE(test::wait_until([&] {
      return session->screen().find("The permission request closed (no answer in time): denied.") !=
             std::string::npos;
    })) << session->screen();
    ASSERT_TRUE(session->wait_for("final answer [deny_once]")) << session->screen();
    donor_.permission_request.reset();
    donor_.answer = "the second answer";
    session->type_line("second question");
    ASSERT_TRUE(session->wait_for("the second answer")) << session->screen() << daemon_log();
    session->type_line("/exit");
    ASSERT_TRUE(session->wait_for("[exit 0]")) << session->screen();
    EXPECT_NE(session->screen().find("Session settled:"), std::string::npos);
  });
}

// `/new` settles the session it replaces, as `/exit` settles the last one:
// nothing stays held.
TEST_F(ChatProcessTest, ANewSessionSettlesTheOneItReplaces) {
  const auto opening = standin_.wallet.balance();
  with_donor([&] {
    const auto session = chat();
    ASSERT_TRUE(session->wait_for(kReady)) << session->screen();
    for (const auto* turn : {"first", "second"}) {
      SCOPED_TRACE(turn);
      const auto asked = count_of(session->screen(), kContextQuestion);
      const auto answered = count_of(session->screen(), "[exit 0 |");
      session->type_line(turn);
      ASSERT_TRUE(wait_for_count(*session, kContextQuestion, asked + 1))
          << session->screen() << daemon_log();
      session->type_line("o");
      ASSERT_TRUE(wait_for_count(*session, "[exit 0 |", answered + 1)) << session->screen();
      if (std::string(turn) == "first") {
        session->type_line("/new");
        ASSERT_TRUE(session->wait_for("Started a fresh session")) << session->screen();
        EXPECT_EQ(standin_.wallet.escrow(), 0);
      }
    }
    session->type_line("/exit");
    ASSERT_TRUE(session->wait_for("[exit 0]")) << session->screen();
    EXPECT_EQ(count_of(session->screen(), "Session settled:"), 2u) << session->screen();
  });
  EXPECT_EQ(standin_.wallet.escrow(), 0);
  EXPECT_LT(standin_.wallet.balance(), opening);
}

// Ctrl-C during a turn ends the chat as /exit does: the turn is abandoned and
// the session settled at once, by the daemon that keeps running.
TEST_F(ChatProcessTest, CtrlCDuringATurnSettlesTheSession) {
  donor_.after_accept = test::ScriptedDonor::AfterAccept::silent;
  with_donor([&] {
    const auto session = chat();
    ASSERT_TRUE(session->wait_for(kReady)) << session->screen();
    const auto daemons = user_daemons_with_home(home());
    ASSERT_EQ(daemons.size(), 1u);
    session->type_line("hello");
    ASSERT_TRUE(session->wait_for(kContextQuestion)) << session->screen() << daemon_log();
    session->type_line("o");
    ASSERT_TRUE(test::wait_until([&] { return donor_.envelope.has_value(); })) << session->screen();
    ASSERT_NE(standin_.wallet.escrow(), 0);
    // The terminal's shell around the chat may go with the same Ctrl-C: what
    // counts is what the service holds.
    session->send_key("C-c");
    EXPECT_TRUE(test::wait_until([&] { return standin_.wallet.escrow() == 0; }, 30s))
        << standin_.wallet.escrow() << daemon_log();
    EXPECT_EQ(user_daemons_with_home(home()), daemons);
  });
}

}  // namespace
}  // namespace zembric::client
