#include "runner/task_reporting.hpp"

#include <gtest/gtest.h>

#include "../account/account_fixture.hpp"
#include "account/access_token.hpp"
#include "runner_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "task_ids.hpp"
#include "util/base64.hpp"

namespace zembric::runner {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

const auto kAgent = util::Uuid::parse("99999999-8888-4777-8666-555555555555");
const util::Timestamp kNow = util::parse_rfc3339("2026-12-14T12:00:00Z");

TEST(FormatTokenCountTest, ShortForms) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0"},       {999, "999"},        {1000, "1.0k"},    {1250, "1.2k"},
      {1350, "1.4k"}, {999999, "1000.0k"}, {1000000, "1.0M"}, {2500000, "2.5M"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(format_token_count(count), text) << count;
}

TEST(TaskResultSubmissionTest, CompactWithResultFirst) {
  EXPECT_EQ(serialize_task_result_submission({"a \"b\"", false}),
            R"({"result":"a \"b\"","success":false})");
}

TEST(DetectUsageLimitTest, PhrasesAndResetTimes) {
  struct Case {
    std::string_view text;
    bool reached;
    std::optional<std::string_view> reset;
  } cases[] = {
      {"Claude usage limit | 1797422400", true, "2026-12-16T12:00:00Z"},
      {"hit a RaTe LiMiT, try later", true, std::nullopt},
      {"limit reached, try tomorrow", false, std::nullopt},
      {"5-hour limit,2026-12-14T15:00:00+02:00", true, "2026-12-14T13:00:00Z"},
      {"usage limit until 1797422400000", true, std::nullopt},
      {"limit reached; resets soon", true, std::nullopt},
      // Far-off reset times are clamped to a week.
      {"usage limit 2030-01-01T00:00:00Z", true, "2026-12-21T12:00:00Z"},
      {"all good", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto limit = detect_usage_limit(c.text, kNow);
    EXPECT_EQ(limit.reached, c.reached) << c.text;
    if (c.reset) {
      ASSERT_TRUE(limit.reset_at) << c.text;
      EXPECT_EQ(*limit.reset_at, util::parse_rfc3339(*c.reset)) << c.text;
    } else {
      EXPECT_FALSE(limit.reset_at) << c.text;
    }
  }
}

class RunAssignedTaskTest : public account::AccountServiceTest {
 protected:
  AssignedTask task(std::shared_ptr<const protocol::EnvelopeSealer> session) {
    AssignedTask t;
    t.assignment.task_id = kTask;
    t.assignment.agent_id = kAgent;
    t.assignment.model = "claude-opus";
    t.assignment.cli_binary = "claude";
    t.choice = {"claude-opus", ModelTool::claude};
    t.relay_url = base_url() + "//";
    t.access_token = "access-0";
    t.in_flight = InFlightGuard(in_flight);
    t.relay_tx = sink;
    t.tracker = account::capacity_tracker_for_model(*capacity, "claude-opus");
    t.reserved_tokens = 1000;
    t.session = std::move(session);
    return t;
  }

  void run(AssignedTask t, std::function<TaskRunOutcome()> execute,
           std::chrono::milliseconds submission_timeout = 30s) {
    test::run_task([&]() -> async::Task<int> {
      co_await run_assigned_task(
          std::move(t),
          [execute](const AssignedTask&) -> async::Task<TaskRunOutcome> { co_return execute(); },
          {.submission_timeout = submission_timeout, .clock = [] { return kNow; }});
      co_return 0;
    });
  }

  std::shared_ptr<std::atomic<std::uint8_t>> in_flight =
      std::make_shared<std::atomic<std::uint8_t>>(1);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<account::CapacityRegistry> capacity =
      account::open_capacity_registry(product_dir(), std::nullopt, [] { return kNow; });
};

TEST_F(RunAssignedTaskTest, SessionKeySendsSealedResultAndReceiptOnly) {
  const auto session = testing::test_session();
  run(task(session), [] {
    return TaskRunOutcome{.output = "answer",
                          .tool_durations_ms = {5},
                          .duration_ms = 12345,
                          .prompt_tokens = 1000,
                          .completion_tokens = 250,
                          .exit_code = 0};
  });
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 2u);
  const auto& result = std::get<protocol::TaskResultPayload>(frames[0]);
  EXPECT_EQ(result.delegation_id, kTask);
  EXPECT_EQ(result.task_id, kTask);
  const auto opened = session->open(util::decode_base64url(result.encrypted_envelope));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "answer");
  const auto& receipt = std::get<protocol::TaskReceipt>(frames[1]);
  EXPECT_EQ(receipt.donor_id, kAgent);
  EXPECT_EQ(receipt.tool_durations_ms, std::vector<std::uint64_t>{5});
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(in_flight->load(), 0);
  EXPECT_GE(completed_task_count(), 1u);
}

TEST_F(RunAssignedTaskTest, NoKeyPatchesTheResultAndRetriesOnceAfter401) {
  account::open_device_token_store()->save(core::TokenSet("access-0", "refresh-0", kNow + 1h));
  account.accept_refresh_token("refresh-0");
  int patches = 0;
  service.on("PATCH", "/tasks/*/result", [&](const test::StandinRequest&) {
    return test::StandinResponse::json(++patches == 1 ? 401 : 200, "{}");
  });
  test::LogCapture logs;
  run(task(nullptr), [] { return TaskRunOutcome{.output = "plain", .exit_code = 2}; });
  std::vector<test::StandinRequest> sent;
  for (const auto& r : service.requests()) {
    if (r.method == "PATCH") sent.push_back(r);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/tasks/11111111-2222-4333-8444-555555555555/result");
  EXPECT_EQ(sent[0].body, R"({"result":"plain","success":false})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-0");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer access-1");
  EXPECT_TRUE(logs.contains("INFO", "task result submitted after token refresh"));
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<protocol::TaskReceipt>(frames[0]));
}

TEST_F(RunAssignedTaskTest, FailureReportsAndReadsTheLimitOnlyFromTheToolsReport) {
  const auto session = testing::test_session();
  const auto tracker = account::capacity_tracker_for_model(*capacity, "claude-opus");
  // A model's answer that talks of a usage limit changes nothing.
  run(task(session),
      [] { return TaskRunOutcome{.output = "usage limit 1797422400", .exit_code = 1}; });
  EXPECT_GT(account::capacity_available_tokens(*tracker), 0u);

  run(task(session), [] {
    return TaskRunOutcome{.output = "", .exit_code = 1, .error_report = "usage limit 1797422400"};
  });
  EXPECT_EQ(account::capacity_available_tokens(*tracker), 0u);
  EXPECT_EQ(account::capacity_reset_at(*tracker), util::parse_rfc3339("2026-12-16T12:00:00Z"));

  sink = std::make_shared<RecordingSink>();
  run(task(session), []() -> TaskRunOutcome { throw util::Error("boom", nullptr); });
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 2u);
  const auto& result = std::get<protocol::TaskResultPayload>(frames[0]);
  EXPECT_EQ(result.exit_code, -1);
  const auto opened = session->open(util::decode_base64url(result.encrypted_envelope));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "Task execution failed: boom");
}

// A service that takes the submission and never answers does not hold the
// runner: the receipt still goes and the task stops counting as in flight.
TEST_F(RunAssignedTaskTest, StalledSubmissionTimesOut) {
  service.on("PATCH", "/tasks/*/result", test::StandinResponse::stalled());
  test::LogCapture logs;
  run(
      task(nullptr), [] { return TaskRunOutcome{.output = "plain"}; }, 1s);
  EXPECT_TRUE(logs.contains("WARN", "failed to submit task result \u2014 task may time out"));
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<protocol::TaskReceipt>(frames[0]));
  EXPECT_EQ(in_flight->load(), 0);
}

TEST_F(RunAssignedTaskTest, ClosedRelayIsOnlyLogged) {
  sink = std::make_shared<RecordingSink>(true);
  test::LogCapture logs;
  run(task(testing::test_session()), [] { return TaskRunOutcome{.output = "x"}; });
  EXPECT_TRUE(logs.contains("WARN", "failed to send Frame::TaskResult"));
  EXPECT_TRUE(logs.contains(
      "WARN",
      "failed to send TaskReceipt on donor channel \u2014 REST submission is authoritative"));
  EXPECT_EQ(in_flight->load(), 0);
}

}  // namespace
}  // namespace zembric::runner
