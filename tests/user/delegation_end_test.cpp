// A delegation from submission to result through the real socket and the
// relay half of the service stand-in, with the donor played by the test:
// the handshake gives both sides one key, the streamed output and the result
// come back sealed under it, and a delegation that brings no result ends its
// client's wait as failed.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "user_ipc_fixture.hpp"

namespace zembric::user {
namespace {

using namespace std::chrono_literals;
using testing::PlayedDonor;
using testing::UserIpcTest;

std::string submit_answer(const util::Uuid& id) {
  return R"({"id":")" + id.to_string() +
         R"(","estimatedCoinsLow":1,"estimatedCoinsHigh":2,"maxCoinsCap":3,"state":"PENDING_MATCH"})";
}

class SubmittedDelegationTest : public UserIpcTest {
 protected:
  // The relay side seals and posts the envelope itself once the key is made;
  // the stand-in serves no content policy, which strict mode would refuse.
  test::ScopedEnv strict_{"ZEMBRIC_POLICY_STRICT", "0"};

  // Submits and answers the service with `id`.
  void submit(const util::Uuid& id) {
    service_.on("POST", "/delegations/daemon-submit",
                test::StandinResponse::json(200, submit_answer(id)));
    service_.on("POST", "/delegations/*/envelope", test::StandinResponse::json(200, "{}"));
    EXPECT_EQ(
        call<ipc::method::DelegationSubmit>(ipc::DelegationSubmitParams{.prompt = "do it",
                                                                        .model_requested = "m",
                                                                        .max_coins = 3,
                                                                        .cwd = std::nullopt,
                                                                        .session_id = std::nullopt,
                                                                        .asker_id = std::nullopt})
            .delegation_id,
        id);
  }

  std::future<ipc::DelegationAwaitOutcome> await_in_background(const util::Uuid& id) {
    auto waiting = std::async(std::launch::async, [this, id] {
      return call<ipc::method::DelegationAwaitResult>(
          ipc::DelegationAwaitResultParams{.delegation_id = id, .timeout_secs = 60});
    });
    for (int i = 0; i < 2000 && !state_->delegations.awaited(id); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(state_->delegations.awaited(id));
    return waiting;
  }

  // Plays the match and waits until the daemon holds the handshake's key and
  // has sent the task.
  void handshake(PlayedDonor& donor, const util::Uuid& id) {
    donor.send_state(id, "MATCHED");
    ASSERT_NE(donor.key(id), nullptr);
    for (int i = 0; i < 2000 && !state_->delegations.session_key(id); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(state_->delegations.session_key(id));
    // The relay side then posts the envelope, as it must before a donor can
    // answer.
    for (int i = 0; i < 2000 && state_->delegation_phase(id) != "running"; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(state_->delegation_phase(id), "running");
  }

  ipc::DelegationOutputChunk peek(const util::Uuid& id, std::uint64_t offset) {
    return call<ipc::method::DelegationPeekOutput>(
        ipc::DelegationPeekOutputParams{.delegation_id = id, .offset = offset});
  }
};

TEST_F(SubmittedDelegationTest, SubmitThenLiveOutputThenTheResult) {
  auto& peer = start_with_relay();
  PlayedDonor donor(service_, peer);
  const auto id = util::Uuid::v4();
  submit(id);
  EXPECT_EQ(peek(id, 0).phase, "matching");

  handshake(donor, id);
  const auto key = state_->delegations.session_key(id);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(std::ranges::equal(key->span(), donor.key(id)->span()));

  auto waiting = await_in_background(id);
  donor.send_state(id, "RUNNING");
  donor.send_chunk(id, "Hel", false);
  donor.send_chunk(id, "lo", true);
  ipc::DelegationOutputChunk seen;
  std::string output;
  for (int i = 0; i < 2000 && !seen.done; ++i) {
    seen = peek(id, output.size());
    output += seen.output;
    if (!seen.done) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(output, "Hello");
  EXPECT_TRUE(seen.done);

  donor.send_result(id, "the answer");
  const auto outcome = waiting.get();
  EXPECT_EQ(outcome, (ipc::DelegationAwaitOutcome{ipc::DelegationReady{.result = "the answer",
                                                                       .exit_code = 0,
                                                                       .prompt_tokens = 11,
                                                                       .completion_tokens = 22,
                                                                       .duration_ms = 33}}));
  EXPECT_EQ(peek(id, 0).phase, "done");
  EXPECT_EQ(call<ipc::method::IdleStateQuery>().active_delegations, 0u);
}

TEST_F(SubmittedDelegationTest, ExpiredCancelledAndUnreadableResultsEndTheWaitAsFailed) {
  auto& peer = start_with_relay();
  PlayedDonor donor(service_, peer);
  for (const std::string end : {"EXPIRED", "CANCELLED"}) {
    SCOPED_TRACE(end);
    const auto id = util::Uuid::v4();
    submit(id);
    auto waiting = await_in_background(id);
    donor.send_state(id, end);
    const auto outcome = waiting.get();
    ASSERT_TRUE(std::holds_alternative<ipc::DelegationFailed>(outcome.outcome));
    EXPECT_EQ(std::get<ipc::DelegationFailed>(outcome.outcome).failure_code, end);
    EXPECT_EQ(peek(id, 0).phase, "failed");
  }
  // Neither keeps the daemon busy.
  EXPECT_EQ(call<ipc::method::IdleStateQuery>().active_delegations, 0u);

  // A handshake's key goes with a task that ends without running.
  const auto expired = util::Uuid::v4();
  submit(expired);
  handshake(donor, expired);
  donor.send_state(expired, "EXPIRED");
  for (int i = 0; i < 2000 && state_->delegations.session_key(expired); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(state_->delegations.session_key(expired));

  const auto id = util::Uuid::v4();
  submit(id);
  handshake(donor, id);
  auto waiting = await_in_background(id);
  donor.send_result(id, "forged", testing::fixed_key(1));
  const auto outcome = waiting.get();
  ASSERT_TRUE(std::holds_alternative<ipc::DelegationFailed>(outcome.outcome));
  const auto& failed = std::get<ipc::DelegationFailed>(outcome.outcome);
  EXPECT_EQ(failed.failure_code, "RESULT_UNREADABLE");
  EXPECT_NE(failed.failure_reason.find("authentication tag mismatch"), std::string::npos)
      << failed.failure_reason;
  // The unreadable result ends the delegation all the same.
  EXPECT_EQ(peek(id, 0).phase, "failed");
  EXPECT_EQ(call<ipc::method::IdleStateQuery>().active_delegations, 0u);
  EXPECT_FALSE(state_->delegations.session_key(id));
}

// The service reports a delegation FAILED (its donor went away, say): a
// waiting client hears the service's code and reason at once, not after its
// time-out; a FAILED the service does not confirm, or one that comes after
// the result, changes nothing.
TEST_F(SubmittedDelegationTest, AFailureTheServiceReportsEndsTheWaitWithItsCodeAndReason) {
  auto& peer = start_with_relay();
  PlayedDonor donor(service_, peer);
  state_->set_access_token("stored");
  struct Case {
    const char* name;
    std::string status;  // GET /delegations/{id}
    bool result_first;
    ipc::DelegationAwaitOutcome expected;
  };
  const std::vector<Case> cases{
      {"confirmed",
       R"({"state":"FAILED","failure_code":"DONOR_DISCONNECTED","failure_reason_oneliner":"gone"})",
       false,
       {ipc::DelegationFailed{.failure_code = "DONOR_DISCONNECTED", .failure_reason = "gone"}}},
      {"not confirmed", R"({"state":"RUNNING"})", false, {ipc::DelegationReady{.result = "late"}}},
      {"after the result",
       R"({"state":"FAILED","failure_code":"AGENT_FAILED"})",
       true,
       {ipc::DelegationReady{.result = "late"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = util::Uuid::v4();
    service_.on("GET", "/delegations/" + id.to_string(),
                test::StandinResponse::json(200, c.status));
    submit(id);
    handshake(donor, id);
    auto waiting = await_in_background(id);
    if (c.result_first) state_->delegations.deliver(id, DelegationResult{.result = "late"});
    donor.send_state(id, "FAILED");
    if (std::holds_alternative<ipc::DelegationReady>(c.expected.outcome) && !c.result_first) {
      for (int i = 0; i < 2000 && requests_to("GET", "/delegations/" + id.to_string()).empty();
           ++i) {
        std::this_thread::sleep_for(10ms);
      }
      // Time for a wrong end to reach the waiter first; the result is due either way.
      std::this_thread::sleep_for(100ms);
      state_->delegations.deliver(id, DelegationResult{.result = "late"});
    }
    EXPECT_EQ(waiting.get(), c.expected);
    if (std::holds_alternative<ipc::DelegationFailed>(c.expected.outcome)) {
      // It no longer keeps the daemon busy, nor its key.
      EXPECT_EQ(call<ipc::method::IdleStateQuery>().active_delegations, 0u);
      EXPECT_FALSE(state_->delegations.session_key(id));
    }
    // A client that asks later hears the same.
    EXPECT_EQ(call<ipc::method::DelegationAwaitResult>(
                  ipc::DelegationAwaitResultParams{.delegation_id = id, .timeout_secs = 0}),
              c.expected);
  }
}

}  // namespace
}  // namespace zembric::user
