// One delegation against a scripted user daemon: what is sent, what is
// printed and where, how the live output is followed, and each way it fails.

#include "client/delegate.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "account/access_token.hpp"
#include "support/fake_user_daemon.hpp"
#include "support/run_task.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::client {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kId = "7f1c2a10-58c4-4b5e-9a51-0c7c5e1c9d33";

Json delegate_result(Json result) {
  return {{"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json error_of(Json error) {
  return {{"jsonrpc", "2.0"}, {"error", std::move(error)}};
}

// A delegation whose output arrives in pieces: the follower sees the first
// pieces, the last one appears only once the result has been handed out, so
// only the drain can print it.
class ScriptedDelegation {
 public:
  std::vector<std::string> pieces{"alpha ", "beta ", "gamma"};
  std::vector<std::string> phases{"matching", "matching", "connecting", "running"};
  Json submit_answer = delegate_result({{"delegation_id", kId}});
  Json await_answer = delegate_result({{"status", "ready"},
                                       {"result", "ignored"},
                                       {"exit_code", -1},
                                       {"prompt_tokens", 3},
                                       {"completion_tokens", 4},
                                       {"duration_ms", 9}});
  // Peek requests (counted from 1) answered with an error.
  std::set<int> failing_peeks;
  // The result also waits for this many peeks.
  int min_peeks = 0;

  Json answer(const Json& request) {
    const auto method = request["method"].get<std::string>();
    if (method == "delegation.submit" || method == "chat_session.send") return submit_answer;
    if (method == "delegation.await_result") {
      std::unique_lock lock(mutex_);
      // Handed out once the follower has taken all but the last piece.
      changed_.wait_for(lock, 20s,
                        [&] { return shown_ + 1 >= pieces.size() && peeks_ >= min_peeks; });
      result_out_ = true;
      return await_answer;
    }
    if (method == "delegation.peek_output") {
      std::scoped_lock lock(mutex_);
      ++peeks_;
      changed_.notify_all();
      if (failing_peeks.contains(peeks_)) return error_of({{"code", -1}, {"message", "flaky"}});
      const auto offset = request["params"]["offset"].get<std::size_t>();
      std::size_t piece = 0;
      for (std::size_t at = 0; piece < pieces.size() && at < offset; ++piece) {
        at += pieces[piece].size();
      }
      Json result{{"phase", phases[std::min<std::size_t>(peeks_ - 1, phases.size() - 1)]},
                  {"output", ""},
                  {"next_offset", offset},
                  {"done", false}};
      // Everything stored past the offset, as the daemon answers; the last
      // piece is stored only once the result is out.
      std::string output;
      for (; piece < pieces.size() && (piece + 1 < pieces.size() || result_out_); ++piece) {
        output += pieces[piece];
        shown_ = std::max(shown_, piece + 1);
      }
      result["output"] = output;
      result["next_offset"] = offset + output.size();
      changed_.notify_all();
      if (piece >= pieces.size()) result["done"] = result_out_;
      return delegate_result(result);
    }
    return error_of({{"code", -32601}, {"message", "unexpected " + method}});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t shown_ = 0;
  bool result_out_ = false;
  int peeks_ = 0;
};

class DelegateTest : public test::TempHomeTest {
 protected:
  std::string socket_path() const { return (home() / "user.sock").string(); }

  ClientContext context() const {
    ClientContext context;
    const auto path = socket_path();
    context.daemon.socket_path = [path] { return path; };
    context.follow_period = 5ms;
    context.permission_retry_pause = 5ms;
    context.asker_id = "this-client";
    return context;
  }

  static DelegationTurnRequest request() {
    return {.session_coin_budget = std::nullopt,
            .prompt = "  say hi ",
            .model = "PLATFORM_CHOICE",
            .max_coins = 500,
            .timeout_secs = 300,
            .session_id = std::nullopt,
            .cwd = std::nullopt,
            .service_base = std::nullopt,
            .quiet = false};
  }

  struct Printed {
    std::exception_ptr failure;
    std::string out;
    std::string err;
  };

  Printed run(DelegationTurnRequest turn) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Printed printed;
    printed.failure = test::failure_of([&]() -> async::Task<bool> {
      co_await run_delegate_command(turn, context());
      co_return true;
    });
    printed.err = testing::internal::GetCapturedStderr();
    printed.out = testing::internal::GetCapturedStdout();
    return printed;
  }

  static std::string message_of(const std::exception_ptr& failure) {
    return failure ? util::error_chain(failure).front() : "";
  }
};

TEST_F(DelegateTest, OutputIsPrintedOnceInOrderAndTheUsageFollows) {
  ScriptedDelegation delegation;
  // A poll that fails in the middle neither repeats nor skips output.
  delegation.failing_peeks = {2};
  delegation.min_peeks = 4;
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegation.answer(r); });
  const auto printed = run(request());
  ASSERT_EQ(printed.failure, nullptr) << message_of(printed.failure);
  EXPECT_EQ(printed.out, "alpha beta gamma\n");
  EXPECT_EQ(printed.err,
            "Submitting delegation...\n"
            "Delegation 7f1c2a10-58c4-4b5e-9a51-0c7c5e1c9d33 queued (estimated 0-0 coins, cap "
            "500)\n"
            "Waiting for result (timeout 300s)...\n"
            "finding a donor...\n"
            "[exit -1 | 3 prompt + 4 completion tokens | 9 ms]\n");
  const auto requests = daemon.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["method"], "delegation.submit");
  EXPECT_EQ(requests[0]["params"], (Json{{"asker_id", "this-client"},
                                         {"max_coins", 500},
                                         {"model_requested", "PLATFORM_CHOICE"},
                                         {"prompt", "  say hi "}}));
  for (const auto& r : requests) {
    if (r["method"] == "delegation.await_result") {
      EXPECT_EQ(r["params"], (Json{{"delegation_id", kId}, {"timeout_secs", 300}}));
    }
  }
}

TEST_F(DelegateTest, TheOutputCursorOnlyMovesForward) {
  // A daemon that answers an offset behind the one asked for (after a
  // restart, say) must not make the follower print the same text again.
  std::vector<Json> answers{
      delegate_result({{"output", "abc"}, {"next_offset", 3}, {"done", false}}),
      delegate_result({{"output", ""}, {"next_offset", 1}, {"done", false}}),
      delegate_result({{"output", "d"}, {"next_offset", 4}, {"done", true}}),
  };
  test::FakeUserDaemon daemon(socket_path(), answers);
  const auto cursor = std::make_shared<OutputCursor>();
  testing::internal::CaptureStdout();
  test::run_task([&]() -> async::Task<bool> {
    co_await follow_delegation_progress(std::string(kId), cursor, context());
    co_return true;
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "abcd");
  EXPECT_EQ(cursor->offset, 4u);
  std::vector<std::uint64_t> asked;
  for (const auto& r : daemon.requests()) asked.push_back(r["params"]["offset"]);
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 3, 3}));
}

// A command of the turn that runs longer than a few seconds is shown with
// how long it has run; away from a terminal, one line now and then.
TEST_F(DelegateTest, CommandsRunningLongAreShownWithTheirTime) {
  const auto running = [](std::uint64_t elapsed_ms) {
    return Json::array({{{"command", "npm run dev"}, {"elapsed_ms", elapsed_ms}}});
  };
  std::vector<Json> answers{
      delegate_result(
          {{"output", ""}, {"next_offset", 0}, {"done", false}, {"running", running(4000)}}),
      delegate_result(
          {{"output", ""}, {"next_offset", 0}, {"done", false}, {"running", running(100000)}}),
      delegate_result(
          {{"output", ""}, {"next_offset", 0}, {"done", false}, {"running", running(101000)}}),
      delegate_result({{"output", "ok"}, {"next_offset", 2}, {"done", true}}),
  };
  test::FakeUserDaemon daemon(socket_path(), answers);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  test::run_task([&]() -> async::Task<bool> {
    co_await follow_delegation_progress(std::string(kId), std::make_shared<OutputCursor>(),
                                        context());
    co_return true;
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ok");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "running: npm run dev (1m 40s)\n");

  using std::chrono::milliseconds;
  struct Case {
    std::vector<RunningSeen> running;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{{"make", milliseconds(4999)}}, ""},
      {{{"make", milliseconds(5000)}}, "running: make (5s)"},
      {{{"make test", milliseconds(3'900'000)}, {"sleep 9", milliseconds(1000)}},
       "running: make test (1h 5m)"},
      {{{"a", milliseconds(61000)}, {"b", milliseconds(7000)}}, "running: a (1m 1s), b (7s)"},
      // The agent's words: one line, no controls, cut short.
      {{{"echo \x1b[2Jhi\nthere", milliseconds(9000)}}, "running: echo [2Jhi there (9s)"},
      {{{std::string(70, 'x'), milliseconds(9000)}},
       "running: " + std::string(59, 'x') + "\u2026 (9s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(running_status_text(c.running), c.shown);
}

TEST_F(DelegateTest, PhasesArePrintedOnceEachUntilOutputArrives) {
  ScriptedDelegation delegation;
  delegation.pieces = {"x"};  // no output before the result
  // The follower asks once more only after it has handled the fourth answer.
  delegation.min_peeks = 5;
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegation.answer(r); });
  auto turn = request();
  turn.quiet = true;
  const auto printed = run(turn);
  ASSERT_EQ(printed.failure, nullptr) << message_of(printed.failure);
  EXPECT_EQ(printed.out, "x\n");
  EXPECT_NE(printed.err.find("thinking...\nfinding a donor...\ndonor matched - opening the "
                             "encrypted tunnel...\nrunning on the donor...\n"),
            std::string::npos)
      << printed.err;
  EXPECT_EQ(printed.err.find("Submitting"), std::string::npos);
}

TEST_F(DelegateTest, OutcomesOtherThanReadyFailWithTheirText) {
  const std::string id(kId);
  struct Case {
    Json await_answer;
    std::string message;
  };
  const std::vector<Case> cases{
      {delegate_result({{"status", "failed"}, {"failure_code", "NO_DONOR_AVAILABLE"}}),
       "task failed [NO_DONOR_AVAILABLE]: No donor is online for this model right now. Try again "
       "in a minute, or pick another model (--model, or /model in chat)."},
      {delegate_result({{"status", "failed"}}), "task failed [UNKNOWN]"},
      {delegate_result({{"status", "cancelled"}}),
       "Delegation " + id + " returned unexpected status 'cancelled'."},
      {delegate_result(Json::array()),
       "Delegation " + id + " returned unexpected status 'unknown'."},
      {error_of({{"code", -1}, {"message", "boom"}}), "delegation.await_result failed: boom"},
      {Json{{"jsonrpc", "2.0"}}, "delegation.await_result: response missing 'result' field"},
  };
  for (const auto& c : cases) {
    ScriptedDelegation delegation;
    delegation.pieces = {};
    delegation.await_answer = c.await_answer;
    test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegation.answer(r); });
    const auto printed = run(request());
    EXPECT_EQ(message_of(printed.failure), c.message);
    // The line end after the output comes in every case.
    EXPECT_EQ(printed.out, "\n");
  }
}

// A task still pending at its time-out: where it was as the daemon last
// knew it, what it holds, and how to see that.
TEST_F(DelegateTest, ATimeOutSaysWhetherTheTaskWaitsForADonorOrRunsOnOne) {
  const std::string id(kId);
  const std::string holds =
      ". Until it ends it holds up to 500 of your coins (`zembric-daemon wallet balance` shows "
      "them held), and it is charged if a donor finishes it; its answer will not be shown "
      "here.\nTo wait longer for a task, send it with a higher --timeout value.";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"matching", "No donor has taken the task yet: it still waits for one"},
      {"connecting",
       "A donor took the task, and the encrypted tunnel to it was still being opened"},
      {"running", "The task is still running on the donor"},
      {"", "The task has not ended"},
  };
  for (const auto& [phase, where] : cases) {
    SCOPED_TRACE(phase);
    ScriptedDelegation delegation;
    delegation.pieces = {};
    delegation.phases = {phase};
    delegation.await_answer = delegate_result({{"status", "pending"}});
    test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegation.answer(r); });
    const auto printed = run(request());
    EXPECT_EQ(message_of(printed.failure),
              "Delegation " + id + " did not complete within 300s.\n" + where + holds);
  }
}

TEST_F(DelegateTest, SubmissionFailuresNameTheirCause) {
  struct Case {
    Json submit_answer;
    std::string message;
  };
  const std::vector<Case> cases{
      {error_of({{"code", -1}, {"message", "POST /delegations rejected: 402"}}),
       "Not enough coins for this task. Top up your wallet on the Zembric dashboard, or lower the "
       "cap with --max-coins."},
      {Json{{"jsonrpc", "2.0"}, {"error", 7}}, "task submission failed: unknown error"},
      {Json{{"jsonrpc", "2.0"}}, "delegation.submit: response missing 'result' field"},
      {delegate_result({{"delegation_id", 12}}),
       "delegation.submit: response missing 'delegation_id'"},
  };
  for (const auto& c : cases) {
    ScriptedDelegation delegation;
    delegation.submit_answer = c.submit_answer;
    test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegation.answer(r); });
    EXPECT_EQ(message_of(run(request()).failure), c.message);
  }
  const auto unreachable = run(request());
  EXPECT_EQ(message_of(unreachable.failure),
            "could not connect to the user daemon IPC socket.\nMake sure `zembric-daemon --mode "
            "user` is running.");
}

TEST_F(DelegateTest, AChatTurnIsBilledToTheWarmSession) {
  ScriptedDelegation delegation;
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegation.answer(r); });
  auto turn = request();
  turn.session_coin_budget = 100;
  turn.quiet = true;
  turn.cwd = "/work/project";
  ASSERT_EQ(run(turn).failure, nullptr);
  EXPECT_EQ(daemon.requests()[0]["method"], "chat_session.send");
  EXPECT_EQ(daemon.requests()[0]["params"], (Json{{"asker_id", "this-client"},
                                                  {"client_session_id", nullptr},
                                                  {"cwd", "/work/project"},
                                                  {"model_requested", "PLATFORM_CHOICE"},
                                                  {"prompt", "  say hi "},
                                                  {"session_coin_budget", 100}}));
}

class DelegateSavingTest : public DelegateTest {
 protected:
  test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  test::ServiceStandin service;

  void SetUp() override {
    account::open_device_token_store()->save(
        core::TokenSet("access-1", "refresh-1", util::now_utc() + std::chrono::hours(1)));
  }
};

TEST_F(DelegateSavingTest, OnlyAPositiveWholePercentIsShown) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"savedPercent":42,"marketReferenceCoins":0})", "saved 42% vs direct API\n"},
      {R"({"savedPercent":42,"marketReferenceCoins":310})",
       "saved 42% vs direct API (direct API price: about 310 coins)\n"},
      {R"({"savedPercent":42.5,"marketReferenceCoins":310})", ""},
      {R"({"savedPercent":0})", ""},
      {"not json", ""},
  };
  for (const auto& [body, line] : cases) {
    service.on("GET", "/delegations/*", test::StandinResponse::json(200, body));
    ScriptedDelegation delegation;
    test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegation.answer(r); });
    auto turn = request();
    turn.service_base = service.base_url() + "/";
    const auto printed = run(turn);
    ASSERT_EQ(printed.failure, nullptr) << message_of(printed.failure);
    const auto usage = printed.err.find("completion tokens | 9 ms]\n");
    ASSERT_NE(usage, std::string::npos);
    EXPECT_EQ(printed.err.substr(usage + 26), line) << body;
  }
  const auto lookup = service.requests().back();
  EXPECT_EQ(lookup.path, "/delegations/" + std::string(kId));
  EXPECT_EQ(lookup.header("Authorization"), "Bearer access-1");
}

TEST_F(DelegateTest, PermissionPromptsAreAskedWhileTheTurnRuns) {
  ScriptedDelegation delegation;
  std::mutex mutex;
  bool prompt_given = false;
  std::condition_variable answered;
  bool decision_sent = false;
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) -> Json {
    const auto method = r["method"].get<std::string>();
    if (method == "permission.next_pending") {
      // Only this client's own questions.
      EXPECT_EQ(r["params"]["asker_id"], "this-client");
      std::unique_lock lock(mutex);
      if (!prompt_given) {
        prompt_given = true;
        return delegate_result({{"prompt", {{"call_id", "c-1"}}}});
      }
      answered.wait_for(lock, 200ms);
      return delegate_result({{"prompt", nullptr}});
    }
    if (method == "permission.respond") {
      std::scoped_lock lock(mutex);
      decision_sent = true;
      answered.notify_all();
      return delegate_result({});
    }
    if (method == "permission.take") {
      // Held while the question is asked.
      std::unique_lock lock(mutex);
      answered.wait_for(lock, 20s, [&] { return decision_sent; });
      return delegate_result({{"decision", "allow_for_session"}, {"settled_by", "answered"}});
    }
    if (method == "delegation.await_result") {
      // The result waits for the decision.
      std::unique_lock lock(mutex);
      answered.wait_for(lock, 20s, [&] { return decision_sent; });
    }
    return delegation.answer(r);
  });
  std::vector<PermissionPrompt> asked;
  auto turn = request();
  turn.quiet = true;
  testing::internal::CaptureStdout();
  const auto failure = test::failure_of([&]() -> async::Task<bool> {
    co_await run_delegation_with_permission_prompts(
        turn, context(), [&](const PermissionPrompt& prompt) -> async::Task<QuestionAnswer> {
          asked.push_back(prompt);
          co_return QuestionAnswer{.decision = "allow_for_session"};
        });
    co_return true;
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "alpha beta gamma\n");
  ASSERT_EQ(failure, nullptr) << message_of(failure);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].call_id, "c-1");
  EXPECT_EQ(asked[0].server_name, "");
  EXPECT_EQ(asked[0].rationale, std::nullopt);
  bool found = false;
  for (const auto& r : daemon.requests()) {
    if (r["method"] == "permission.respond") {
      found = true;
      EXPECT_EQ(r["params"], (Json{{"call_id", "c-1"}, {"decision", "allow_for_session"}}));
    }
  }
  EXPECT_TRUE(found);
}

// A context question is put once a donor is matched. A look at the phase
// slower than the question still finds the turn connecting after the person
// said no: it must not tell them the tunnel is opening, as if the turn went
// on with their context.
TEST_F(DelegateTest, APhaseThatTheContextQuestionOvertookIsNotToldAfterIt) {
  ScriptedDelegation delegation;
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool answered = false;
  int peeks_after_answer = 0;
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) -> Json {
    const auto method = r["method"].get<std::string>();
    std::unique_lock lock(mutex);
    if (method == "permission.next_pending" || method == "context.next_pending") {
      if (method == "context.next_pending" && !std::exchange(asked, true)) {
        return delegate_result({{"prompt", {{"confirm_id", "k-1"}, {"stance", "prompt"}}}});
      }
      changed.wait_for(lock, 200ms);
      return delegate_result({{"prompt", nullptr}});
    }
    if (method == "context.respond") {
      answered = true;
      changed.notify_all();
      return delegate_result({});
    }
    if (method == "context.take") {
      changed.wait_for(lock, 20s, [&] { return answered; });
      return delegate_result({{"decision", "reject"}, {"settled_by", "answered"}});
    }
    if (method == "delegation.peek_output") {
      if (answered) ++peeks_after_answer;
      changed.notify_all();
      return delegate_result({{"phase", answered ? "connecting" : "matching"},
                              {"output", ""},
                              {"next_offset", 0},
                              {"done", false}});
    }
    if (method == "delegation.await_result") {
      changed.wait_for(lock, 20s, [&] { return peeks_after_answer >= 3; });
      return delegate_result({{"status", "failed"}, {"failure_code", "ENVELOPE_NOT_SENT"}});
    }
    lock.unlock();
    return delegation.answer(r);
  });
  auto turn = request();
  turn.quiet = true;
  testing::internal::CaptureStderr();
  const auto failure = test::failure_of([&]() -> async::Task<bool> {
    co_await run_delegation_with_permission_prompts(
        turn, context(),
        [](const PermissionPrompt&) -> async::Task<QuestionAnswer> {
          co_return QuestionAnswer{.decision = "deny_once"};
        },
        [](const ContextConfirmation&) -> async::Task<QuestionAnswer> {
          co_return QuestionAnswer{.decision = "reject"};
        });
    co_return true;
  });
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(failure, nullptr);
  EXPECT_EQ(err.find("donor matched"), std::string::npos) << err;
}

}  // namespace
}  // namespace zembric::client
