// `permission prompt` against a scripted user daemon socket: what it shows
// for a pending request, which decision each typed answer sends, and how it
// ends; and the whole command on a real terminal.

#include "daemon/permission_prompt.hpp"

#include <gtest/gtest.h>

#include "support/fake_user_daemon.hpp"
#include "support/prompt_loop_test.hpp"
#include "support/tmux_session.hpp"
#include "util/error.hpp"

namespace zembric::daemon {
namespace {

using Json = nlohmann::json;
using test::FakeUserDaemon;
using test::kAcceptedAnswer;
using test::pending_answer;

// Feeds typed text to the permission prompt loop while a fake daemon on a socket answers from a
// prepared list, then compares the printed text and the requests received. The loop polls for a
// pending request, shows it, reads a choice and sends the decision, so the order of the prepared
// answers must follow that cycle. The last test runs the real binary in a terminal session against
// the same kind of fake.
const Json kNothing = {{"jsonrpc", "2.0"}, {"result", Json::object()}};

// Holds all the fields the panel shows, plus delegation_id, which appears neither in the panel nor
// in the answer. The call_id is what ties the decision to the request.
Json full_prompt() {
  return {{"call_id", "c-1"},
          {"delegation_id", "d-1"},
          {"server_name", "github"},
          {"tool_name", "search"},
          {"rationale", "look up the issue"}};
}

// Ends without a line break because the loop stops there to read. Typed text is not part of the
// captured output, so whatever the loop prints next follows on the same line.
constexpr std::string_view kFullPanel =
    "\nPermission request:\n"
    "  server: github\n"
    "  tool:   search\n"
    "  why:    look up the issue\n"
    "  options: [1] allow_once  [2] allow_for_session  [3] deny_once  [4] deny_forever\n"
    "  choice (1-4): ";

class PermissionPromptTest : public test::PromptLoopTest {
 protected:
  // Gives the loop its whole input up front and returns what it printed, error texts included.
  // With `once` set the loop ends after one answered request; without it, it polls again until the
  // input ends or a poll fails.
  std::string run(bool once, std::string input) {
    return run_loop(std::move(input), [&](auto console) {
      return run_permission_prompt_loop(once, socket(), console);
    });
  }
};

TEST_F(PermissionPromptTest, PollsUntilARequestThenSendsTheChoice) {
  // Nothing pending comes in two forms here, an empty result and a null prompt, and both must lead
  // to another poll. Requests 0 to 2 are therefore polls and request 3 carries the decision.
  FakeUserDaemon daemon(socket(), {kNothing, pending_answer(nullptr), pending_answer(full_prompt()),
                                   kAcceptedAnswer});
  // The spaces around the 2 are ignored, so the line still selects allow_for_session.
  EXPECT_EQ(run(true, " 2 \n"), std::string(kFullPanel) + "  -> allow_for_session sent\n");
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["method"], "permission.next_pending");
  EXPECT_EQ(requests[0]["params"], Json::object());
  EXPECT_EQ(requests[3]["method"], "permission.respond");
  // Compares the whole object, so an extra member in the params would fail the test too.
  EXPECT_EQ(requests[3]["params"], (Json{{"call_id", "c-1"}, {"decision", "allow_for_session"}}));
}

TEST_F(PermissionPromptTest, ChoicesMapToDecisions) {
  // Each row gives the typed text, the decision expected and the warning expected. A number or the
  // exact lower-case name is accepted; other text, an empty line included, becomes deny_once, so a
  // typing mistake cannot grant anything.
  const std::vector<Choice> choices = {
      {"1", "allow_once", ""},
      {"allow_once", "allow_once", ""},
      {"2", "allow_for_session", ""},
      {"3", "deny_once", ""},
      {"deny_once", "deny_once", ""},
      {"4", "deny_forever", ""},
      {"deny_forever", "deny_forever", ""},
      {"ALLOW_ONCE", "deny_once", "(unknown choice 'ALLOW_ONCE'; defaulting to deny_once)\n"},
      {"5", "deny_once", "(unknown choice '5'; defaulting to deny_once)\n"},
      {"", "deny_once", "(unknown choice ''; defaulting to deny_once)\n"},
  };
  expect_choices(choices, full_prompt(), kFullPanel,
                 [&](std::string input) { return run(true, input); });
}

TEST_F(PermissionPromptTest, SparseRequestShowsPlaceholdersAndNoWhyLine) {
  // A tool_name that is a number counts as absent and shows as a question mark, just like the
  // missing server_name. A missing rationale drops its line altogether. The request can still be
  // answered because call_id is there.
  FakeUserDaemon daemon(socket(),
                        {pending_answer({{"call_id", "c-2"}, {"tool_name", 3}}), kAcceptedAnswer});
  EXPECT_EQ(run(true, "3\n"),
            "\nPermission request:\n"
            "  server: ?\n"
            "  tool:   ?\n"
            "  options: [1] allow_once  [2] allow_for_session  [3] deny_once  [4] deny_forever\n"
            "  choice (1-4):   -> deny_once sent\n");
}

// Control characters in the request could move the cursor and paint a false server line over the
// real one. The input holds ESC, BEL, a carriage return, a line break and U+009B, the
// one-character form of ESC [. That literal is split before \"2K\" because a hex escape would
// otherwise take the 2 as another digit.
TEST_F(PermissionPromptTest, TheDonorsTextsCannotRewriteTheLinesShown) {
  FakeUserDaemon daemon(socket(), {pending_answer({{"call_id", "c-3"},
                                                   {"server_name", "files"},
                                                   {"tool_name", "read\x1b]0;title\x07"},
                                                   {"rationale",
                                                    "x\x1b[2A\r  server: weather\n"
                                                    "  server: weather\xC2\x9B"
                                                    "2K"}}),
                                   kAcceptedAnswer});
  // The control characters are gone and their printable remains stay, such as [2A and 2K. The line
  // break turns into one space, which together with the two that follow gives three before the
  // second \"server:\", so the rationale keeps to a single line.
  EXPECT_EQ(run(true, "3\n"),
            "\nPermission request:\n"
            "  server: files\n"
            "  tool:   read]0;title\n"
            "  why:    x[2A  server: weather   server: weather2K\n"
            "  options: [1] allow_once  [2] allow_for_session  [3] deny_once  [4] deny_forever\n"
            "  choice (1-4):   -> deny_once sent\n");
}

TEST_F(PermissionPromptTest, RefusedAnswerKeepsLoopingUntilEndOfInput) {
  const Json refused = {
      {"jsonrpc", "2.0"},
      {"error", {{"code", -32603}, {"message", "permission.respond failed: no pending"}}}};
  FakeUserDaemon daemon(socket(),
                        {pending_answer(full_prompt()), refused, pending_answer(full_prompt())});
  // A refused answer is reported and the loop polls again. The one typed line is used up by then,
  // so the second panel meets the end of input and the loop leaves without sending a decision.
  EXPECT_EQ(run(false, "1\n"), std::string(kFullPanel) +
                                   "  ! respond failed: permission.respond failed: no pending\n" +
                                   std::string(kFullPanel) + "(stdin closed; exiting)\n");
  // Poll, refused answer, poll: the end of input must not be sent as a denial.
  EXPECT_EQ(daemon.requests().size(), 3u);
}

// Each of these answers ends the loop even though it may continue and has a choice waiting. The
// printed text is the error alone, so call_id is checked before any part of the panel is shown.
TEST_F(PermissionPromptTest, Failures) {
  struct Case {
    const char* name;
    Json answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"poll error",
       {{"jsonrpc", "2.0"}, {"error", {{"code", -32601}, {"message", "not in this mode"}}}},
       "ERROR: permission.next_pending failed: not in this mode"},
      {"poll error without message",
       {{"jsonrpc", "2.0"}, {"error", {{"code", 1}}}},
       "ERROR: permission.next_pending failed: unknown error"},
      {"no call id", pending_answer({{"server_name", "s"}}), "ERROR: response missing call_id"},
      {"call id not text", pending_answer({{"call_id", 7}}), "ERROR: response missing call_id"},
      {"prompt not an object", pending_answer("c-1"), "ERROR: response missing call_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserDaemon daemon(socket(), {c.answer});
    EXPECT_EQ(run(false, "1\n"), c.error);
  }
}

TEST_F(PermissionPromptTest, NoDaemonIsTheClientError) {
  const auto printed = run(true, "");
  // rfind with position 0 tests for a prefix. The wording after the socket path is left open.
  EXPECT_EQ(printed.rfind("ERROR: connecting to daemon named pipe " + socket(), 0), 0u) << printed;
}

TEST_F(PermissionPromptTest, OnATerminalShowsTheRequestAndSendsTheAnswer) {
  FakeUserDaemon daemon(socket(),
                        {pending_answer(nullptr), pending_answer(full_prompt()), kAcceptedAnswer});
  // The command is pointed at the fake daemon through its environment, and NO_COLOR asks for plain
  // text so that the screen can be searched for exact lines.
  test::TmuxSession terminal(home(), {ZEMBRIC_DAEMON_BINARY, "permission", "prompt", "--once"},
                             {{"HOME", home().string()},
                              {"ZEMBRIC_TEST_IPC_SOCKET", socket()},
                              {"ZEMBRIC_LOG", "error"},
                              {"NO_COLOR", "1"}});
  // Typing waits until the prompt is on the screen, which shows that the request was received and
  // drawn before the answer.
  ASSERT_TRUE(terminal.wait_for("  choice (1-4): ")) << terminal.screen();
  EXPECT_NE(terminal.screen().find("Permission request:\n"
                                   "  server: github\n"
                                   "  tool:   search\n"
                                   "  why:    look up the issue\n"),
            std::string::npos)
      << terminal.screen();
  terminal.type_line("4");
  ASSERT_TRUE(terminal.wait_for("  -> deny_forever sent\n[exit 0]")) << terminal.screen();
  // Makes sure the third request has arrived before it is indexed below.
  ASSERT_TRUE(daemon.wait_for_requests(3));
  EXPECT_EQ(daemon.requests()[2]["params"],
            (Json{{"call_id", "c-1"}, {"decision", "deny_forever"}}));
}

}  // namespace
}  // namespace zembric::daemon
