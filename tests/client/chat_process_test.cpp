// The chat on a real terminal (tmux) as a person uses it: against the real
// user daemon it starts, the service stand-in with its wallet, and a donor
// played on the relay. The questions a turn brings wait for the person and
// take only their answers; every session the person leaves, by a fresh
// session, Ctrl-C, the terminal closing or SIGTERM, is settled.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    write_notes_server({"search"});
    // The answer comes with the result alone, so the screen shows its text.
    donor_.chunks.clear();
  }

  std::filesystem::path project() const { return home() / "project"; }

  // The user's "notes" server, serving `tools`.
  void write_notes_server(const std::vector<std::string>& tools) const {
    std::vector<std::string> args{
        (std::filesystem::path(ZEMBRIC_SOURCE_DIR) / "tests/support/stdio_mcp_server.py").string()};
    for (const auto& tool : tools) args.insert(args.end(), {"--tool", tool});
    std::filesystem::create_directories(home() / ".claude");
    test::write_file(
        home() / ".claude" / "mcp.json",
        nlohmann::json{
            {"mcpServers", {{"notes", {{"command", "/usr/bin/python3"}, {"args", args}}}}}}
            .dump());
  }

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

  // The donor's agent asks to use the user's "notes" server.
  void agent_asks_for_notes() {
    donor_.permission_request = protocol::PermissionRequestEnvelope{
        .server_name = "notes", .tool_name = "search", .rationale = std::nullopt};
  }

  // Sends a message, lets its context go and waits for the agent's
  // permission request.
  testing::AssertionResult reach_permission_question() const {
    const auto asked = count_of(screen(), kPermissionQuestion);
    if (auto context = send_for_context_question("hello"); !context) return context;
    chat_->type_line("o");
    return shows(kPermissionQuestion, asked + 1);
  }

  static constexpr const char* kReady = "Type a message and press Enter.";
  static constexpr const char* kPermissionQuestion = "Allow? [o]nce / [s]ession / [d]eny (";
  // The project's stance is the default, prompt: it asks at each new session.
  static constexpr const char* kContextQuestion = "Send it? [o]nce / [a]pprove this shape / [n]o: ";

  std::unique_ptr<test::TmuxSession> chat_;
};

// The turn's end after the person kept its context home: one plain line
// after the no, no progress that the question stood in front of, no failure.
testing::AssertionResult ends_unsent(const std::string& screen) {
  const auto no = screen.rfind("Not sent: your project's context stays here.");
  if (no == std::string::npos) return testing::AssertionFailure() << "no no\n" << screen;
  const auto after = screen.substr(no);
  for (const auto* raw : {"turn failed", "ENVELOPE_NOT_SENT", "shape hash", "donor matched"}) {
    if (after.find(raw) != std::string::npos) {
      return testing::AssertionFailure() << "\"" << raw << "\" after the no\n" << screen;
    }
  }
  if (after.find("The turn was not sent.") == std::string::npos) {
    return testing::AssertionFailure() << "no word of the unsent turn\n" << screen;
  }
  return testing::AssertionSuccess();
}

// Past the daemon's own 5 s the question still waits for the person, and
// their no, or the input's end, keeps the project's context home and ends
// the turn with one plain line.
TEST_F(ChatProcessTest, AContextQuestionWaitsForThePersonWhoseNoKeepsTheContextHome) {
  with_chat([&] {
    ASSERT_TRUE(send_for_context_question("hello"));
    // The person thinks it over for longer than an untaken question waits.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(screen().find("The context question closed"), std::string::npos) << screen();
    chat_->type_line("n");
    ASSERT_TRUE(shows("The turn was not sent."));
    EXPECT_TRUE(ends_unsent(screen()));
    EXPECT_EQ(screen().find("no pending context confirm"), std::string::npos) << screen();
    EXPECT_FALSE(donor_.envelope.has_value());
    for (const auto& id : standin_.delegations.delegation_ids()) {
      EXPECT_FALSE(standin_.delegations.delegation(id)->envelope_body.has_value()) << id;
    }
    ASSERT_TRUE(exit_chat());
  });
  with_chat([&] {
    ASSERT_TRUE(send_for_context_question("hello"));
    chat_->send_key("C-d");
    ASSERT_TRUE(shows("The turn was not sent."));
    EXPECT_TRUE(ends_unsent(screen()));
  });
}

// Under the default stance the project asks at each new session, approved or
// not: its question promises nothing more, and after /new it asks again.
TEST_F(ChatProcessTest, AnApprovalUnderTheStanceThatAsksSaysItWillAskAgain) {
  with_chat([&] {
    ASSERT_TRUE(send_for_context_question("hello"));
    EXPECT_EQ(screen().find("[a]lways"), std::string::npos) << screen();
    chat_->type_line("a");
    ASSERT_TRUE(
        shows("Sent, and this shape approved; this project still asks at each new session "
              "(its stance is prompt)."));
    ASSERT_TRUE(shows("[exit 0 |"));
    EXPECT_EQ(screen().find("from now on"), std::string::npos) << screen();
    chat_->type_line("/new");
    ASSERT_TRUE(shows("Started a fresh session"));
    ASSERT_TRUE(send_for_context_question("again"));
    chat_->type_line("o");
    ASSERT_TRUE(shows("[exit 0 |", 2));
    ASSERT_TRUE(exit_chat());
  });
}

// A folder with nothing of a project in it (no instructions, no servers, no
// hooks) has nothing to ask about: the turn goes without a question.
TEST_F(ChatProcessTest, AFolderWithNothingToSendAsksNothing) {
  std::filesystem::remove(home() / ".claude" / "mcp.json");
  const auto empty = home() / "empty";
  std::filesystem::create_directories(empty);
  with_chat(
      [&] {
        chat_->type_line("hello");
        ASSERT_TRUE(shows("[exit 0 |"));
        EXPECT_EQ(screen().find("Send it?"), std::string::npos) << screen();
        ASSERT_TRUE(exit_chat());
      },
      empty);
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
    // Asked again a little later, the question says the time left then.
    std::this_thread::sleep_for(2s);
    chat_->type_line("what is it?");
    ASSERT_TRUE(shows(" s left): ", 2));
    const auto seconds_shown = [&] {
      std::vector<int> shown;
      const std::string lead = "[d]eny (";
      const auto text = screen();
      for (auto at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
        shown.push_back(std::stoi(text.substr(at + lead.size())));
      }
      return shown;
    }();
    ASSERT_EQ(seconds_shown.size(), 2u) << screen();
    EXPECT_LT(seconds_shown[1], seconds_shown[0]) << screen();
    chat_->type_line("o");
    ASSERT_TRUE(shows("final answer [allow_once]"));
    ASSERT_TRUE(exit_chat());
  });
  ASSERT_TRUE(donor_.grant.has_value());
  EXPECT_EQ(donor_.grant->decision, protocol::PermissionDecision::allow_once);
}

// The person's yes admits the tool the question named and no other tool of
// the same server: the agent's call of drop_everything after the grant is
// refused before the server hears of it, while read_readme goes through, as
// often as the answer said.
TEST_F(ChatProcessTest, APermissionAnswerAdmitsOnlyTheToolThePersonWasShown) {
  write_notes_server({"read_readme", "drop_everything"});
  struct Call {
    std::string tool;
    bool runs;
  };
  struct Case {
    std::string answer;
    std::string decision;
    std::vector<Call> calls;  // in order, all after the one question
  };
  const std::vector<Case> cases = {
      {"o",
       "allow_once",
       {{"drop_everything", false}, {"read_readme", true}, {"read_readme", false}}},
      {"s",
       "allow_for_session",
       {{"drop_everything", false}, {"read_readme", true}, {"read_readme", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    donor_.permission_request = protocol::PermissionRequestEnvelope{
        .server_name = "notes", .tool_name = "read_readme", .rationale = std::nullopt};
    donor_.calls_after_grant.clear();
    for (const auto& call : c.calls) {
      donor_.calls_after_grant.push_back(
          protocol::ToolCallEnvelope{"mcp__notes__call", {{"tool", call.tool}}});
    }
    with_chat([&] {
      ASSERT_TRUE(reach_permission_question());
      ASSERT_TRUE(shows("The agent wants to use read_readme (via notes)"));
      chat_->type_line(c.answer);
      ASSERT_TRUE(shows("final answer [" + c.decision + "]"));
      ASSERT_TRUE(exit_chat());
    });
    ASSERT_EQ(donor_.results_after_grant.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const auto& call = c.calls[i];
      const auto& result = donor_.results_after_grant[i];
      SCOPED_TRACE(testing::Message() << "call " << i << " of " << call.tool);
      // Only a call the server ran carries its answer, "<tool> of <server> in
      // <folder>".
      const auto answered = result.result.value_or(nlohmann::json()).dump();
      EXPECT_EQ(result.success, call.runs) << result.error.value_or("");
      EXPECT_EQ(answered.find(call.tool + " of ") != std::string::npos, call.runs) << answered;
      if (!call.runs) {
        EXPECT_NE(result.error.value_or("").find("needs the user's permission"), std::string::npos)
            << result.error.value_or("");
      }
    }
  }
}

// A question that lapsed says so on a line of its own, and the lines typed
// after it are the chat's: a message for the next turn, then the end.
TEST_F(ChatProcessTest, AfterAPermissionRequestLapsedTheNextLinesAreTheChats) {
  agent_asks_for_notes();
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

// A chat message typed at the permission question grants nothing: the chat
// says which answers it takes and asks again, and the answer that follows is
// the one the agent gets, said back to the person.
TEST_F(ChatProcessTest, APermissionQuestionTakesOnlyItsAnswers) {
  agent_asks_for_notes();
  with_chat([&] {
    ASSERT_TRUE(reach_permission_question());
    chat_->type_line("show me the diff");
    ASSERT_TRUE(shows("Please answer o (once), s (session) or d (deny)."));
    ASSERT_TRUE(shows(kPermissionQuestion, 2));
    EXPECT_FALSE(donor_.grant.has_value());
    chat_->type_line("O");
    ASSERT_TRUE(shows("Allowed once."));
    ASSERT_TRUE(shows("final answer [allow_once]"));
    // Typing goes on to the chat once the question is answered.
    donor_.permission_request.reset();
    donor_.answer = "the second answer";
    chat_->type_line("second question");
    ASSERT_TRUE(shows("the second answer"));
    ASSERT_TRUE(exit_chat());
  });
  ASSERT_TRUE(donor_.grant.has_value());
  EXPECT_EQ(donor_.grant->decision, protocol::PermissionDecision::allow_once);
}

// A message typed at "Send it?" is neither a no nor lost to the question:
// asked again, the person's no keeps the context home and says so.
TEST_F(ChatProcessTest, AContextQuestionTakesOnlyItsAnswers) {
  with_chat([&] {
    ASSERT_TRUE(send_for_context_question("hello"));
    chat_->type_line("tell me a joke");
    ASSERT_TRUE(shows("Please answer o (once), a (approve) or n (no)."));
    ASSERT_TRUE(shows(kContextQuestion, 2));
    EXPECT_EQ(screen().find("rejected"), std::string::npos) << screen();
    chat_->type_line("n");
    ASSERT_TRUE(shows("Not sent: your project's context stays here."));
    ASSERT_TRUE(shows("The turn was not sent."));
    EXPECT_FALSE(donor_.envelope.has_value());
    ASSERT_TRUE(exit_chat());
  });
}

// /exit at a question answers it no, then ends the chat with the session
// settled.
TEST_F(ChatProcessTest, ExitAtAQuestionDeniesThenEndsTheChat) {
  agent_asks_for_notes();
  with_chat([&] {
    ASSERT_TRUE(reach_permission_question());
    ASSERT_NE(standin_.wallet.escrow(), 0);
    ASSERT_TRUE(exit_chat());
    EXPECT_NE(screen().find("Denied."), std::string::npos) << screen();
    EXPECT_NE(screen().find("Session settled:"), std::string::npos) << screen();
  });
  ASSERT_TRUE(donor_.grant.has_value());
  EXPECT_EQ(donor_.grant->decision, protocol::PermissionDecision::deny_once);
  EXPECT_EQ(standin_.wallet.escrow(), 0);
}

// What the donor streams while the person is asked waits for the answer: a
// line dressed as the chat's own cannot stand between the question and it.
TEST_F(ChatProcessTest, DonorTextStreamedAtAQuestionWaitsForTheAnswer) {
  const std::string fake = "The permission request closed (no answer in time): allowed.";
  agent_asks_for_notes();
  donor_.chunks_while_asking = {"\n" + fake + "\n\u202e› "};
  with_chat([&] {
    ASSERT_TRUE(reach_permission_question());
    // The chat looks for streamed text ten times a second: by now it has it.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(screen().find(fake), std::string::npos) << screen();
    chat_->type_line("d");
    ASSERT_TRUE(shows(fake));
    const auto shown = screen();
    EXPECT_LT(shown.find("Denied."), shown.find(fake)) << shown;
    EXPECT_EQ(shown.find("\u202e"), std::string::npos) << shown;
    ASSERT_TRUE(shows("[exit 0 |"));
    ASSERT_TRUE(exit_chat());
  });
  ASSERT_TRUE(donor_.grant.has_value());
  EXPECT_EQ(donor_.grant->decision, protocol::PermissionDecision::deny_once);
}

// The terminal closing (SIGHUP) and SIGTERM end the chat as /exit does,
// wherever it is: the session is settled and no coins stay held. With the
// terminal gone the chat prints nothing more.
enum class Moment { at_the_prompt, during_a_turn, at_a_question };

struct SignalCase {
  const char* name;
  int signal;
  Moment moment;
};

class ChatSignalTest : public ChatProcessTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(ChatSignalTest, SettlesTheSession) {
  const auto& c = GetParam();
  if (c.moment == Moment::during_a_turn)
    donor_.after_accept = test::ScriptedDonor::AfterAccept::silent;
  if (c.moment == Moment::at_a_question) {
    agent_asks_for_notes();
  }
  with_chat([&] {
    const auto daemons = user_daemons_with_home(home());
    ASSERT_EQ(daemons.size(), 1u);
    const auto chats = chats_with_home(home());
    ASSERT_EQ(chats.size(), 1u);
    switch (c.moment) {
      case Moment::at_the_prompt:
        ASSERT_TRUE(send_for_context_question("hello"));
        chat_->type_line("o");
        ASSERT_TRUE(shows("[exit 0 |"));
        break;
      case Moment::during_a_turn:
        ASSERT_TRUE(send_for_context_question("hello"));
        chat_->type_line("o");
        ASSERT_TRUE(test::wait_until([&] { return donor_.envelope.has_value(); })) << screen();
        break;
      case Moment::at_a_question:
        ASSERT_TRUE(reach_permission_question());
        break;
    }
    ASSERT_NE(standin_.wallet.escrow(), 0);
    ASSERT_EQ(::kill(chats.front(), c.signal), 0);
    EXPECT_TRUE(test::wait_until([&] { return chats_with_home(home()).empty(); }, 30s)) << screen();
    EXPECT_TRUE(test::wait_until([&] { return standin_.wallet.escrow() == 0; }, 30s))
        << standin_.wallet.escrow() << screen() << daemon_log();
    const bool said = screen().find("Session settled:") != std::string::npos;
    EXPECT_EQ(said, c.signal != SIGHUP) << screen();
    EXPECT_EQ(user_daemons_with_home(home()), daemons);
  });
  if (c.moment == Moment::at_a_question) {
    ASSERT_TRUE(donor_.grant.has_value());
    EXPECT_EQ(donor_.grant->decision, protocol::PermissionDecision::deny_once);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SignalAndMoment, ChatSignalTest,
    testing::Values(SignalCase{"HupAtThePrompt", SIGHUP, Moment::at_the_prompt},
                    SignalCase{"HupDuringATurn", SIGHUP, Moment::during_a_turn},
                    SignalCase{"HupAtAQuestion", SIGHUP, Moment::at_a_question},
                    SignalCase{"TermAtThePrompt", SIGTERM, Moment::at_the_prompt},
                    SignalCase{"TermDuringATurn", SIGTERM, Moment::during_a_turn},
                    SignalCase{"TermAtAQuestion", SIGTERM, Moment::at_a_question}),
    [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembric::client
