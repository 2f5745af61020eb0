// The task tools against a scripted user daemon (the real IPC server and
// client in between) and the service stand-in: what is sent, what the host
// reads back, and that permission prompts are never answered here.

#include "core/sealed_box.hpp"
#include "core/session_crypto.hpp"
#include "platform_mcp/tool_fixture.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"

namespace zembric::platform_mcp::tool_tests {
namespace {

class TaskToolsTest : public ToolsTest {};

// Both submissions go through the real IPC client, so the daemon's record shows what was sent
// after the tool filled in its defaults.
TEST_F(TaskToolsTest, SubmitSendsThePromptAndReportsTheTask) {
  user_daemon->script(ScriptedUserDaemon::accepting(kTask, 40, 120));
  start_user_daemon();

  // The blanks around the prompt must arrive untouched. A maxCoins of 0 is a real cap and not a
  // missing value: the reply says "cap 0" and the daemon sees 0.
  const auto reply =
      call("zembric_submit_task",
           {{"prompt", "  explain main.cpp "}, {"model", "claude-opus-4-8"}, {"maxCoins", 0}});
  EXPECT_FALSE(reply.is_error);
  EXPECT_EQ(reply.text,
            "Task submitted (running in the background with your local project context, "
            "end-to-end encrypted - this did not block).\n- Task ID: " +
                kTask.to_string() +
                "\n- Estimated cost: 40-120 coins (cap 0)\n\nFetch the answer with "
                "`zembric_task_result` using this Task ID, or list recent tasks with "
                "`zembric_task_list`.");
  // Arguments of the wrong type are not refused, they fall back to the defaults. The string "500"
  // becomes 1000 coins and the model 3 becomes claude-sonnet-4-6, as the checks on the second
  // record show.
  call("zembric_submit_task", {{"prompt", "p"}, {"maxCoins", "500"}, {"model", 3}});

  const auto seen = user_daemon->seen().submits;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].prompt, "  explain main.cpp ");
  EXPECT_EQ(seen[0].model_requested, "claude-opus-4-8");
  EXPECT_EQ(seen[0].max_coins, 0u);
  // The tool runs inside the test process, so the directory it sends is the test's own.
  EXPECT_EQ(seen[0].cwd, std::filesystem::current_path().string());
  EXPECT_EQ(seen[1].model_requested, "claude-sonnet-4-6");
  EXPECT_EQ(seen[1].max_coins, 1000u);
}

TEST_F(TaskToolsTest, SubmitFailures) {
  // No daemon is running yet, so getting this message and not the one about starting the daemon
  // shows that the prompt is checked before any connection is tried. Spaces, tabs and newlines
  // alone count as empty.
  EXPECT_EQ(call("zembric_submit_task", {{"prompt", " \n\t"}}).text, "Error: `prompt` is required");
  // No user daemon, and none can be started: only the outer message shows.
  EXPECT_EQ(call("zembric_submit_task", {{"prompt", "p"}}).text,
            "Error: starting the user daemon (needed to run a delegation)");

  // The estimates set here are never returned, because the scripted daemon throws submit_error
  // before it reaches its result.
  auto script = ScriptedUserDaemon::accepting(kTask, 1, 2);
  script.submit_error = "daemon could not obtain a valid access token";
  user_daemon->script(script);
  start_user_daemon();
  EXPECT_EQ(call("zembric_submit_task", {{"prompt", "p"}}).text,
            "Error: delegation.submit failed: delegation.submit failed: daemon could not obtain "
            "a valid access token");
}

TEST_F(TaskToolsTest, ResultByOutcome) {
  start_user_daemon();
  struct Case {
    ipc::DelegationAwaitOutcome outcome;
    std::string output;
    std::string expected;
  };
  // A failure without a message gets a different sentence, so no dangling colon is left. Partial
  // output is shown as it came: its own newline plus the two before the hint give three in a row.
  // Output of only blanks counts as none and gives the short form, whose 10s is the wait used when
  // no timeout is passed.
  const std::vector<Case> cases = {
      {{ipc::DelegationReady{"the answer", 0, 12, 34, 5600}},
       "",
       "Status: COMPLETED  [12 prompt + 34 completion tokens, 5600 ms]\n\nthe answer"},
      {{ipc::DelegationFailed{"DONOR_TIMEOUT", "no donor answered"}},
       "",
       "Status: FAILED [DONOR_TIMEOUT]: no donor answered"},
      {{ipc::DelegationFailed{"REFUSED", ""}},
       "",
       "Status: FAILED [REFUSED] - the task did not produce a result."},
      {{ipc::DelegationPending{}},
       "partial\n",
       "Status: still running. Output so far:\n\npartial\n\n\n(Call zembric_task_result again "
       "with the same Task ID for more.)"},
      {{ipc::DelegationPending{}},
       " \n \n",
       "Status: still running. Check again shortly with the same Task ID (this waited 10s)."},
  };
  // The daemon is started once and reads its script anew for each request, so replacing the script
  // is enough to switch cases.
  for (const auto& c : cases) {
    ScriptedUserDaemon::Script script;
    script.outcome = c.outcome;
    script.output = c.output;
    user_daemon->script(script);
    EXPECT_EQ(call("zembric_task_result", {{"taskId", kTask.to_string()}}).text, c.expected);
  }
}

TEST_F(TaskToolsTest, ResultArguments) {
  start_user_daemon();
  // An id different from kTask lets the checks below tell which of the two arguments was used.
  const auto other = util::Uuid::v4();
  // With both ids given, taskId wins. The timeout of 1000 is passed on without being cut down.
  call("zembric_task_result", {{"taskId", kTask.to_string()},
                               {"delegationId", other.to_string()},
                               {"timeoutSeconds", 1000}});
  // delegationId is accepted when taskId is absent, and a negative timeout falls back to 10
  // seconds.
  call("zembric_task_result", {{"delegationId", other.to_string()}, {"timeoutSeconds", -1}});
  // A taskId of the wrong type does not fall back to the valid delegationId beside it. The call
  // ends before the daemon is asked, which is why only two awaits are recorded.
  EXPECT_EQ(call("zembric_task_result", {{"taskId", 5}, {"delegationId", other.to_string()}}).text,
            "Error: `taskId` is required");
  const auto awaits = user_daemon->seen().awaits;
  ASSERT_EQ(awaits.size(), 2u);
  EXPECT_EQ(awaits[0].delegation_id, kTask);
  EXPECT_EQ(awaits[0].timeout_secs, 1000u);
  EXPECT_EQ(awaits[1].delegation_id, other);
  EXPECT_EQ(awaits[1].timeout_secs, 10u);

  // The daemon refuses an id that is not a UUID; the service never sees it.
  const auto refused = call("zembric_task_result", {{"taskId", "../x"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.text.starts_with("Error: delegation.await_result failed: Invalid params"))
      << refused.text;
  // This covers the whole test, so the two earlier calls, answered as pending by the default
  // script, sent nothing to the service either. Unlike the durable copy test, this one sets no
  // user_keys.
  EXPECT_TRUE(service_requests().empty());
}

TEST_F(TaskToolsTest, PendingPermissionPromptsAreReportedNeverAnswered) {
  ScriptedUserDaemon::Script script;
  script.outcome = {ipc::DelegationReady{"done", 0, 1, 1, 1}};
  // The first prompt belongs to the task being asked about and the second to another task. The
  // scripted daemon hands out only the front entry, so the reply can name github.create_issue
  // alone.
  script.pending = {{util::Uuid::v4(), kTask, "github", "create_issue", std::nullopt},
                    {util::Uuid::v4(), util::Uuid::v4(), "files", "read", std::nullopt}};
  user_daemon->script(script);
  start_user_daemon();

  const auto reply = call("zembric_task_result", {{"taskId", kTask.to_string()}});
  EXPECT_TRUE(reply.text.starts_with("Status: COMPLETED"));
  EXPECT_TRUE(reply.text.ends_with(
      "\n\nA permission prompt is waiting: the donor's agent of task " + kTask.to_string() +
      " asks to use github.create_issue. Zembric does not answer it for you; the user can allow "
      "or deny it with `zembric-daemon permission prompt` in a terminal."))
      << reply.text;
  // The wording of the reply proves nothing about what was sent, so the daemon's record is checked
  // for answers too.
  EXPECT_TRUE(user_daemon->seen().responses.empty());
}

TEST_F(TaskToolsTest, DurableCopyWhenTheDaemonNoLongerKnowsTheResult) {
  start_user_daemon();
  // The keys must be set before the call, because each call copies them into its context.
  user_keys = core::generate_x25519_key_pair();
  // The same public key serves as user and escrow key, since only the copy sealed to the user is
  // served below.
  const auto sealed = core::seal_to_user_and_escrow_b64(
      util::bytes_of("kept by the service"), util::encode_base64url(user_keys->public_key),
      util::encode_base64url(user_keys->public_key));
  // No script is set, so the daemon answers pending, and the completed status can only come from
  // this stored copy.
  service.on(
      "GET", "/delegations/*/durable-result",
      zembric::test::StandinResponse::json(200, Json({{"resultSealedUser", sealed.user}}).dump()));
  EXPECT_EQ(call("zembric_task_result", {{"taskId", kTask.to_string()}}).text,
            "Status: COMPLETED (from durable store)\n\nkept by the service");
  EXPECT_EQ(service_requests().back().path,
            "/delegations/" + kTask.to_string() + "/durable-result");

  // A 404 from the store is not an error for the caller: the reply goes back to the pending text.
  service.on("GET", "/delegations/*/durable-result",
             zembric::test::StandinResponse::json(404, R"({"error":"not found"})"));
  EXPECT_TRUE(call("zembric_task_result", {{"taskId", kTask.to_string()}})
                  .text.starts_with("Status: still running. Check again shortly"));
}

TEST_F(TaskToolsTest, TaskListLinesAndPaging) {
  struct Case {
    Json args;
    std::string body;
    std::string query;
    std::string expected;
  };
  // In the first body "b" has no state, so its status is used, while the null state of "c" gives
  // "?" even with a status beside it. The bare 7 still gets a line of its own. The second case
  // takes a plain array instead of a content member and cuts size 80 to 50. A size of 0 is sent as
  // it is.
  const std::vector<Case> cases = {
      {Json::object(),
       R"({"content":[{"id":"a","state":"RUNNING","createdAt":"t1"},{"id":"b","status":"DONE"},)"
       R"({"id":"c","state":null,"status":"X"},7]})",
       "page=0&size=10",
       "Recent tasks (newest first):\n- a  [RUNNING]  t1\n- b  [DONE]  \n- c  [?]  \n- ?  [?]  \n"},
      {{{"size", 80}, {"page", 2}},
       R"([{"id":"z","state":"S"}])",
       "page=2&size=50",
       "Recent tasks (newest first):\n- z  [S]  \n"},
      {{{"size", 0}}, R"({"content":[]})", "page=0&size=0", "No tasks found."},
  };
  for (const auto& c : cases) {
    platform.set_delegations(c.body);
    EXPECT_EQ(call("zembric_task_list", c.args).text, c.expected);
    EXPECT_EQ(service_requests().back().query, c.query);
    EXPECT_EQ(service_requests().back().header("Authorization"), "Bearer access-0");
  }
  // Resetting the shared token slot is seen by the session that already exists, so the next call
  // finds no login.
  log_out();
  EXPECT_EQ(call("zembric_task_list").text,
            "Error: Not logged in. Run `zembric login` once, then retry.");
}

}  // namespace
}  // namespace zembric::platform_mcp::tool_tests
