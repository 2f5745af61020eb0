// The chat on a real terminal (tmux) as a person uses it: against the real
// user daemon it starts, the service stand-in with its wallet, and a donor
// played on the relay. The questions a turn brings wait for the person and
// take only lines meant for them; every session the person leaves, by a
// fresh session or by Ctrl-C, is settled.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "context/user_allowlist.hpp"
#include "daemon_processes.hpp"
#include "signed_in_user.hpp"
#include "support/background_process.hpp"
#include "support/scripted_donor.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_session.hpp"

namespace zembric::client {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ChatProcessTest : public SignedInUserTest {
 protected:
  ChatProcessTest() {
    std::filesystem::create_directories(project());
    test::write_file(project() / "CLAUDE.md", "# Keep answers short.\n");
    // A server of the user's that the donor's agent may ask to use.
    const auto server =
        std::filesystem::path(ZEMBRIC_SOURCE_DIR) / "tests/support/stdio_mcp_server.py";
    std::filesystem::create_directories(home() / ".claude");
    test::write_file(home() / ".claude" / "mcp.json",
                     nlohmann::json{{"mcpServers",
                                     {{"notes",
                                       {{"command", "/usr/bin/python3"},
                                        {"args", {server.string(), "--tool", "search"}}}}}}}
                         .dump());
    // The answer comes with the result alone, so the screen shows its text.
    donor_.chunks.clear();
  }

  std::filesystem::path project() const { return home() / "project"; }

  // Runs `steps` while the donor serves, on a chat started on a terminal in
  // `folder` (the project unless given) once it is ready for a message; the
  // terminal goes with them.
  void with_chat(const std::function<void()>& steps,
                 const std::optional<std::filesystem::path>& folder = std::nullopt) {
    with_donor([&] {
      auto command = daemon_command("chat");
      command.insert(command.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
                                       folder.value_or(project()).string()});
      auto env = user_env();
      env.insert({{"ZEMBRIC_LOG", "info"},
                  {"NO_COLOR", "1"},
                  {"TERM", "xterm-256color"},
                  {"DBUS_SESSION_BUS_ADDRESS", ""},
                  {"NO_PROXY", "127.0.0.1,localhost"},
                  {"no_proxy", "127.0.0.1,localhost"}});
      chat_ = std::make_unique<test::TmuxSession>(home(), command, env);
      const auto ready = shows(kReady);
      EXPECT_TRUE(ready);
      if (ready) steps();
      chat_.reset();
    });
  }

  std::string screen() const { return chat_->screen(); }

  // Waits (bounded, generously) until the screen shows `part` `count` times.
  testing::AssertionResult shows(const std::string& part, std::size_t count = 1) const {
    if (test::wait_until([&] { return count_of(screen(), part) >= count; })) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "gave up waiting for \"" << part << "\" shown " << count << " time(s); the screen:\n"
           << screen() << "\nthe user daemon's log:\n"
           << daemon_log();
  }

  // Sends `message` and waits for the question whether to send the
  // project's context that its turn brings.
  testing::AssertionResult send_for_context_question(const std::string& message) const {
    const auto asked = count_of(screen(), kContextQuestion);
    chat_->type_line(message);
    return shows(kContextQuestion, asked + 1);
  }

  testing::AssertionResult exit_chat() const {
    chat_->type_line("/exit");
    return shows("[exit 0]");
  }

  static constexpr const char* kReady = "Type a message and press Enter.";
  static constexpr const char* kContextQuestion =
      "Send it? [o]nce / [a]lways for this shape / [n]o: ";

  std::unique_ptr<test::TmuxSession> chat_;
};

// Past the daemon's own 5 s the question still waits for the person, and
// their no keeps the project's context home.
TEST_F(ChatProcessTest, AContextQuestionWaitsForThePersonWhoseNoKeepsTheContextHome) {
  with_chat([&] {
    ASSERT_TRUE(send_for_context_question("hello"));
    // The person thinks it over for longer than an untaken question waits.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(screen().find("The context question closed"), std::string::npos) << screen();
    chat_->type_line("n");
    ASSERT_TRUE(shows("context-bundle confirmation rejected"));
    EXPECT_EQ(screen().find("no pending context confirm"), std::string::npos) << screen();
    EXPECT_FALSE(donor_.envelope.has_value());
    for (const auto& id : standin_.delegations.delegation_ids()) {
      EXPECT_FALSE(standin_.delegations.delegation(id)->envelope_body.has_value()) << id;
    }
    ASSERT_TRUE(exit_chat());
  });
}

// One question at a time: the agent's permission request comes once the
// context question is answered, with the seconds it has left, and the
// person's yes reaches the agent.
TEST_F(ChatProcessTest, APermissionRequestFollowsTheContextQuestionWithItsSecondsLeft) {
  donor_.permission_request = protocol::PermissionRequestEnvelope{
      .server_name = "notes", .tool_name = "search", .rationale = "to look it up"};
  with_chat([&] {
    ASSERT_TRUE(send_for_context_question("hello"));
    chat_->type_line("o");
    ASSERT_TRUE(shows("The agent wants to use search (via notes): to look it up"));
    ASSERT_TRUE(shows(" s left): "));
    EXPECT_NE(screen().find("Allow? [o]nce / [s]ession / [d]eny ("), std::string::npos) << screen();
    chat_->type_line("o");
    ASSERT_TRUE(shows("final answer [allow_once]"));
    ASSERT_TRUE(exit_chat());
  });
  ASSERT_TRUE(donor_.grant.has_value());
  EXPECT_EQ(donor_.grant->decision, protocol::PermissionDecision::allow_once);
}

// A question that lapsed says so on a line of its own, and the lines typed
// after it are the chat's: a message for the next turn, then the end.
TEST_F(ChatProcessTest, AfterAPermissionRequestLapsedTheNextLinesAreTheChats) {
  donor_.permission_request = protocol::PermissionRequestEnvelope{
      .server_name = "notes", .tool_name = "search", .rationale = std::nullopt};
  with_chat([&] {
    ASSERT_TRUE(send_for_context_question("hello"));
    chat_->type_line("o");
    ASSERT_TRUE(shows(" s left): "));
    // Nobody answers: the request's own 20 s run out.
    ASSERT_TRUE(shows("The permission request closed (no answer in time): denied."));
    ASSERT_TRUE(shows("final answer [deny_once]"));
    donor_.permission_request.reset();
    donor_.answer = "the second answer";
    chat_->type_line("second question");
    ASSERT_TRUE(shows("the second answer"));
    ASSERT_TRUE(exit_chat());
    EXPECT_NE(screen().find("Session settled:"), std::string::npos) << screen();
  });
}

// `/new` settles the session it replaces, as `/exit` settles the last one:
// nothing stays held.
TEST_F(ChatProcessTest, ANewSessionSettlesTheOneItReplaces) {
  const auto opening = standin_.wallet.balance();
  with_chat([&] {
    for (const auto* turn : {"first", "second"}) {
      SCOPED_TRACE(turn);
      const auto answered = count_of(screen(), "[exit 0 |");
      ASSERT_TRUE(send_for_context_question(turn));
      chat_->type_line("o");
      ASSERT_TRUE(shows("[exit 0 |", answered + 1));
      if (std::string(turn) == "first") {
        chat_->type_line("/new");
        ASSERT_TRUE(shows("Started a fresh session"));
        EXPECT_EQ(standin_.wallet.escrow(), 0);
      }
    }
    ASSERT_TRUE(exit_chat());
    EXPECT_EQ(count_of(screen(), "Session settled:"), 2u) << screen();
  });
  EXPECT_EQ(standin_.wallet.escrow(), 0);
  EXPECT_LT(standin_.wallet.balance(), opening);
}

// Ctrl-C during a turn ends the chat as /exit does: the turn is abandoned and
// the session settled at once, by the daemon that keeps running.
TEST_F(ChatProcessTest, CtrlCDuringATurnSettlesTheSession) {
  donor_.after_accept = test::ScriptedDonor::AfterAccept::silent;
  with_chat([&] {
    const auto daemons = user_daemons_with_home(home());
    ASSERT_EQ(daemons.size(), 1u);
    ASSERT_TRUE(send_for_context_question("hello"));
    chat_->type_line("o");
    ASSERT_TRUE(test::wait_until([&] { return donor_.envelope.has_value(); })) << screen();
    ASSERT_NE(standin_.wallet.escrow(), 0);
    // The terminal's shell around the chat may go with the same Ctrl-C: what
    // counts is what the service holds.
    chat_->send_key("C-c");
    EXPECT_TRUE(test::wait_until([&] { return standin_.wallet.escrow() == 0; }, 30s))
        << standin_.wallet.escrow() << daemon_log();
    EXPECT_EQ(user_daemons_with_home(home()), daemons);
  });
}

// "/allow add" grants what the person typed, as they meant it, whichever
// folder the user daemon started in (here the project, where the first chat
// started it): "~/…" is the home folder's, a relative path the chat's own
// folder's. The agent then reads there; a path that is not there is refused
// with its reason.
TEST_F(ChatProcessTest, AllowAddGrantsThePathTypedInTheChatsOwnFolder) {
  test::write_file(home() / "tilde.txt", "from the home folder");
  std::filesystem::create_directories(home() / "projC");
  test::write_file(home() / "projC" / "notes.txt", "from projC");
  // One turn whose agent reads `path`; what it got.
  const auto read_in_a_turn = [&](const std::filesystem::path& path) {
    donor_.tool_call = protocol::ToolCallEnvelope{"read", {{"path", path.string()}}};
    donor_.tool_result.reset();
    const auto answered = count_of(screen(), "[exit 0 |");
    EXPECT_TRUE(send_for_context_question("read it"));
    chat_->type_line("o");
    EXPECT_TRUE(shows("[exit 0 |", answered + 1));
    return donor_.tool_result;
  };
  with_chat([&] {
    chat_->type_line("/allow add ~/tilde.txt");
    ASSERT_TRUE(
        shows("Granted the agent read/edit access to '" + (home() / "tilde.txt").string() + "'."));
    const auto read = read_in_a_turn(home() / "tilde.txt");
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->success) << read->error.value_or("");
    EXPECT_EQ(read->result.value_or(nullptr).value("content", ""), "from the home folder");
    ASSERT_TRUE(exit_chat());
  });
  with_chat(
      [&] {
        chat_->type_line("/allow add nowhere");
        ASSERT_TRUE(shows("Not granted: '" + (home() / "nowhere").string() +
                          "': No such file or directory."));
        chat_->type_line("/allow add projC");
        ASSERT_TRUE(
            shows("Granted the agent read/edit access to '" + (home() / "projC").string() + "'."));
        const auto read = read_in_a_turn(home() / "projC" / "notes.txt");
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(read->success) << read->error.value_or("");
        EXPECT_EQ(read->result.value_or(nullptr).value("content", ""), "from projC");
        ASSERT_TRUE(exit_chat());
      },
      home());
  const auto saved = context::load_user_allowlist();
  EXPECT_EQ(saved.read_paths, (std::vector<std::string>{(home() / "tilde.txt").string(),
                                                        (home() / "projC").string()}));
}

}  // namespace
}  // namespace zembric::client
