#include "context/context_prompt_command.hpp"

#include <gtest/gtest.h>

#include "support/fake_user_daemon.hpp"
#include "support/prompt_loop_test.hpp"
#include "util/error.hpp"

namespace zembric::context {
namespace {

using Json = nlohmann::json;
using test::FakeUserDaemon;
using test::kAcceptedAnswer;
using test::pending_answer;

Json full_confirm() {
  return {{"confirm_id", "c-1"},
          {"delegation_id", "d-1"},
          {"project_key", "/home/me/app"},
          {"stance", "prompt"},
          {"shape_hash", "abc"},
          {"drift_from_previous", true},
          {"counts", {{"skills", 2}, {"hooks", 1}}}};
}

class ContextPromptTest : public test::PromptLoopTest {
 protected:
  std::string run(bool once, std::string input) {
    return run_loop(std::move(input),
                    [&](auto console) { return run_context_prompt_loop(once, socket(), console); });
  }
};

constexpr std::string_view kFullPanel =
    "\nContext bundle confirm\n"
    "  project:     /home/me/app\n"
    "  stance:      prompt\n"
    "  shape:       abc\n"
    "  drift:       YES (previously-approved shape no longer matches)\n"
    "  counts:      {\"hooks\":1,\"skills\":2}\n"
    "  options: [1] approve  [2] approve_once  [3] reject\n"
    "  choice (1-3): ";

TEST_F(ContextPromptTest, PollsUntilAConfirmationThenSendsTheChoice) {
  FakeUserDaemon daemon(socket(),
                        {pending_answer(nullptr), pending_answer(full_confirm()), kAcceptedAnswer});
  EXPECT_EQ(run(true, " approve_once \n"), std::string(kFullPanel) + "  -> approve_once sent\n");
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "context.next_pending");
  EXPECT_EQ(requests[0]["params"], Json::object());
  EXPECT_EQ(requests[2]["method"], "context.respond");
  EXPECT_EQ(requests[2]["params"], (Json{{"confirm_id", "c-1"}, {"decision", "approve_once"}}));
}

TEST_F(ContextPromptTest, ChoicesMapToDecisions) {
  const std::vector<Choice> choices = {
      {"1", "approve", ""},
      {"approve", "approve", ""},
      {"2", "approve_once", ""},
      {"3", "reject", ""},
      {"reject", "reject", ""},
      {"Approve", "reject", "(unknown choice 'Approve'; defaulting to reject)\n"},
      {"4", "reject", "(unknown choice '4'; defaulting to reject)\n"},
      {"", "reject", "(unknown choice ''; defaulting to reject)\n"},
  };
  expect_choices(choices, full_confirm(), kFullPanel,
                 [&](std::string input) { return run(true, input); });
}

TEST_F(ContextPromptTest, SparseConfirmationShowsPlaceholders) {
  FakeUserDaemon daemon(
      socket(),
      {pending_answer({{"confirm_id", "c-2"}, {"drift_from_previous", "yes"}, {"stance", 3}}),
       kAcceptedAnswer});
  EXPECT_EQ(run(true, "3\n"),
            "\nContext bundle confirm\n"
            "  project:     ?\n"
            "  stance:      ?\n"
            "  shape:       ?\n"
            "  counts:      {}\n"
            "  options: [1] approve  [2] approve_once  [3] reject\n"
            "  choice (1-3):   -> reject sent\n");
}

TEST_F(ContextPromptTest, RefusedAnswerKeepsLoopingUntilEndOfInput) {
  const Json refused = {{"jsonrpc", "2.0"},
                        {"error", {{"code", -32000}, {"message", "context.respond failed: gone"}}}};
  FakeUserDaemon daemon(socket(),
                        {pending_answer(full_confirm()), refused, pending_answer(full_confirm())});
  EXPECT_EQ(run(false, "1\n"), std::string(kFullPanel) +
                                   "  ! respond failed: context.respond failed: gone\n" +
                                   std::string(kFullPanel) + "(stdin closed; exiting)\n");
  EXPECT_EQ(daemon.requests().size(), 3u);
}

TEST_F(ContextPromptTest, Failures) {
  struct Case {
    const char* name;
    Json answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"poll error",
       {{"jsonrpc", "2.0"}, {"error", {{"code", 1}, {"message", "boom"}}}},
       "ERROR: context.next_pending failed: boom"},
      {"poll error without message",
       {{"jsonrpc", "2.0"}, {"error", {{"code", 1}}}},
       "ERROR: context.next_pending failed: unknown error"},
      {"no confirm id", pending_answer({{"project_key", "/p"}}),
       "ERROR: response missing confirm_id"},
      {"confirm id not text", pending_answer({{"confirm_id", 7}}),
       "ERROR: response missing confirm_id"},
      {"prompt not an object", pending_answer("c-1"), "ERROR: response missing confirm_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserDaemon daemon(socket(), {c.answer});
    EXPECT_EQ(run(false, "1\n"), c.error);
  }
}

TEST_F(ContextPromptTest, NoDaemonIsTheClientError) {
  const auto printed = run(true, "");
  EXPECT_EQ(printed.rfind("ERROR: connecting to daemon named pipe " + socket(), 0), 0u) << printed;
}

}  // namespace
}  // namespace zembric::context
