// `delegation.submit` through the socket against the service stand-in: what
// goes to the service, what stays for the relay side, the envelope that only
// this side can send, and each failure.

#include "user/delegation_submission.hpp"

#include <gtest/gtest.h>

#include "user_ipc_fixture.hpp"

namespace zembric::user {
namespace {

using testing::UserIpcTest;

constexpr const char* kId = "0b5a3c1e-2f4d-4e6a-9b8c-7d6e5f4a3b2c";

// The field "x" is one the result does not know and must not break decoding. There is no wallet
// cap in the answer, which is why the full check expects capped_at_wallet to be empty.
std::string submit_answer() {
  return std::string(R"({"id":")") + kId +
         R"(","estimatedCoinsLow":3,"estimatedCoinsHigh":9,"maxCoinsCap":50,"state":"PENDING_MATCH","x":[1]})";
}

// The 8-character prompt gives the estimate of 2 input and 6 output tokens seen in the request
// body. A session id is set, so tests of one-shot tasks have to reset it.
ipc::DelegationSubmitParams params(std::optional<std::string> cwd = std::nullopt) {
  return ipc::DelegationSubmitParams{.prompt = "12345678",
                                     .model_requested = "claude-x",
                                     .max_coins = 50,
                                     .cwd = std::move(cwd),
                                     .session_id = "client-session",
                                     .asker_id = "client-asker"};
}

TEST(SubmissionEstimateTest, AQuarterOfTheCharactersAndThreeTimesThatCapped) {
  struct Case {
    std::string prompt;
    TokenEstimate expected;
  };
  // The division rounds down but never below 1: 7 characters give 1, 8 give 2. Characters count,
  // not bytes: the 10-byte text would give 2 by bytes but gives 1 by its 4 characters. The output
  // estimate stops at 4000: 1333 gives 3999, while 1334 would give 4002 and is cut.
  const std::vector<Case> cases{
      {"", {1, 3}},
      {"abcd", {1, 3}},
      {"abcdefg", {1, 3}},
      {"abcdefgh", {2, 6}},
      {"\u00e9\u00e9\u20ac\u20ac", {1, 3}},  // 10 bytes, 4 characters
      {std::string(5332, 'a'), {1333, 3999}},
      {std::string(5336, 'a'), {1334, 4000}},
  };
  // On failure the size is printed instead of the prompt, which runs to more than 5000 characters
  // in two rows.
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_submission_tokens(c.prompt), c.expected) << c.prompt.size();
  }
}

// The usual order: the submission comes before the session key. The service learns only the
// estimates, the model and the coin limit, while prompt, working directory and session id wait in
// the stash.
TEST_F(UserIpcTest, SubmissionRegistersStashesAndAnswersTheEstimate) {
  service_.on("POST", "/delegations/daemon-submit",
              test::StandinResponse::json(200, submit_answer()));
  start();
  const auto result = call<ipc::method::DelegationSubmit>(params("/work/project"));
  const auto id = util::Uuid::parse(kId);
  EXPECT_EQ(result, (ipc::DelegationSubmitResult{.delegation_id = id,
                                                 .estimated_coins_low = 3,
                                                 .estimated_coins_high = 9,
                                                 .max_coins_cap = 50,
                                                 .state = "PENDING_MATCH",
                                                 .capped_at_wallet = std::nullopt}));
  const auto sent = requests_to("POST", "/delegations/daemon-submit");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, so the order of the keys counts as well as their values, and a prompt, cwd,
  // session or asker id slipping into the request would fail here.
  EXPECT_EQ(sent[0].body,
            R"({"contentCategory":"GENERAL","inputTokens":2,"estimatedOutputTokens":6,)"
            R"("modelRequested":"claude-x","maxCoins":50})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer helper-token");
  // The token fetched for this request is also kept in the state, where it can serve as the stored
  // token later.
  EXPECT_EQ(state_->access_token(), "helper-token");

  EXPECT_TRUE(state_->delegations.holds(id));
  // Its questions go to the client that submitted it.
  EXPECT_EQ(state_->delegations.asker(id), "client-asker");
  EXPECT_EQ(state_->delegation_phase(id), "matching");
  EXPECT_EQ(state_->active_delegations.load(), 1u);
  EXPECT_EQ(state_->tools.cwd(id), "/work/project");
  // Taking the submission also removes it, so whoever takes it is the one side that sends the
  // envelope.
  const auto stash = state_->delegations.take_submission(id);
  ASSERT_TRUE(stash);
  EXPECT_EQ(stash->prompt, "12345678");
  EXPECT_EQ(stash->cwd, std::filesystem::path("/work/project"));
  EXPECT_EQ(stash->session_id, "client-session");
  EXPECT_TRUE(logs_.contains("INFO", "delegation submitted via IPC"));
  // Nothing was posted: the relay side sends the envelope once the key is made.
  EXPECT_TRUE(requests_to("POST", std::string("/delegations/") + kId + "/envelope").empty());
}

// Covers both ways a client can say "no directory": the optional left unset in a typed call, and
// an explicit null in raw JSON. The raw call also names no asker and is still accepted.
TEST_F(UserIpcTest, SubmissionWithoutOrWithNullCwdRecordsNoToolContext) {
  service_.on("POST", "/delegations/daemon-submit",
              test::StandinResponse::json(200, submit_answer()));
  start();
  call<ipc::method::DelegationSubmit>(params());
  EXPECT_FALSE(state_->tools.cwd(util::Uuid::parse(kId)));
  const auto answer = call_raw("delegation.submit", {{"prompt", "p"},
                                                     {"model_requested", "m"},
                                                     {"max_coins", 1},
                                                     {"cwd", nullptr},
                                                     {"session_id", nullptr}});
  EXPECT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_FALSE(state_->tools.cwd(util::Uuid::parse(kId)));
  // Both answers carry the same id, yet the count is 2: it goes up with each submission, not with
  // each distinct delegation.
  EXPECT_EQ(state_->active_delegations.load(), 2u);
}

// The reverse order: the relay side found no stash when the key was made, so the submission has to
// notice the key and send the envelope itself. Otherwise neither side would send it.
TEST_F(UserIpcTest, AKeyThatCameFirstMakesTheSubmissionPostTheEnvelope) {
  service_.on("POST", "/delegations/daemon-submit",
              test::StandinResponse::json(200, submit_answer()));
  service_.on("POST", "/delegations/*/envelope", test::StandinResponse::json(200, "{}"));
  const auto id = util::Uuid::parse(kId);
  const auto key = testing::fixed_key(4);
  // Stored before the submission, which is what selects the late path. Without a key the prompt
  // would only be stashed.
  state_->delegations.set_session_key(id, key);
  start();
  call<ipc::method::DelegationSubmit>(params());

  // Looked up right after the submission has answered, with no wait, so the upload must be
  // complete by the time the client gets its answer.
  const auto posted = requests_to("POST", std::string("/delegations/") + kId + "/envelope");
  ASSERT_EQ(posted.size(), 1u);
  const auto body = nlohmann::json::parse(posted[0].body);
  // Opening the posted copy with key 4 yields the prompt, which shows that it was sealed under the
  // stored session key and not sent in the clear.
  EXPECT_EQ(testing::opened(*key, body.at("encryptedEnvelopeB64").get<std::string>()),
            "envelope:12345678");
  EXPECT_EQ(body.at("encryptedPromptEscrowB64"), "escrow-copy");
  EXPECT_EQ(posted[0].header("Authorization"), "Bearer helper-token");
  // With the stash gone, the relay side finds nothing that it could send a second time.
  EXPECT_FALSE(state_->delegations.take_submission(id));
  // The upload's phase stays: the submission does not set it back.
  EXPECT_EQ(state_->delegation_phase(id), "running");
  EXPECT_TRUE(logs_.contains(
      "WARN", "handshake completed before submission was stashed \u2014 posting envelope now"));
  EXPECT_TRUE(logs_.contains("INFO", "encrypted envelope POSTed"));
  // The donor now holds the session's base: the next turn may send a delta.
  EXPECT_TRUE(state_->envelope_caches.turn_bases.entry("client-session"));
}

// A session's turn that cannot be sent tells its waiter, and keeps its
// delegation and key for the next try.
TEST_F(UserIpcTest, ALateEnvelopeThatFailsTellsTheWaiterAndKeepsTheSessionTurn) {
  service_.on("POST", "/delegations/daemon-submit",
              test::StandinResponse::json(200, submit_answer()));
  service_.on("POST", "/delegations/*/envelope", test::StandinResponse::text(500, "down"));
  const auto id = util::Uuid::parse(kId);
  state_->delegations.set_session_key(id, testing::fixed_key(4));
  start();
  // The submission itself still succeeds with the delegation's id; the upload error reaches the
  // client only through the wait for the result.
  EXPECT_EQ(call<ipc::method::DelegationSubmit>(params()).delegation_id, id);
  EXPECT_TRUE(logs_.contains("WARN", "late envelope POST failed"));
  // The phase must not move to "running", because the donor never received the task.
  EXPECT_EQ(state_->delegation_phase(id), "matching");
  // No base may be recorded after a failed upload, or the next turn would send a delta against a
  // conversation the donor does not have.
  EXPECT_FALSE(state_->envelope_caches.turn_bases.entry("client-session"));
  // The failure arrives as a normal answer that carries a DelegationFailed outcome, not as an
  // error of the call.
  const auto outcome = call<ipc::method::DelegationAwaitResult>(
      ipc::DelegationAwaitResultParams{.delegation_id = id, .timeout_secs = 60});
  const auto* failed = std::get_if<ipc::DelegationFailed>(&outcome.outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure_code, "ENVELOPE_NOT_SENT");
  // A session's delegation outlives a failed turn, so both the active count and the key stay as
  // they were.
  EXPECT_EQ(state_->active_delegations.load(), 1u);
  EXPECT_TRUE(state_->delegations.session_key(id));

  // From here on building the envelope fails, before any upload is tried. The submission must
  // again succeed, and a warning of its own tells this case from the failed POST.
  fail_builds();
  state_->delegations.set_session_key(id, testing::fixed_key(4));
  EXPECT_EQ(call<ipc::method::DelegationSubmit>(params()).delegation_id, id);
  EXPECT_TRUE(logs_.contains("WARN", "late envelope seal failed"));
}

// A one-shot task whose envelope this side cannot send will bring no result:
// its waiter hears why at once.
TEST_F(UserIpcTest, AOneShotTaskThatCannotBeSentEndsItsWaitAsFailed) {
  service_.on("POST", "/delegations/daemon-submit",
              test::StandinResponse::json(200, submit_answer()));
  service_.on("POST", "/delegations/*/envelope", test::StandinResponse::text(500, "down"));
  const auto id = util::Uuid::parse(kId);
  auto one_shot = params();
  // The missing session id is the one difference from the session test before it, and it alone
  // turns the same upload failure into the end of the delegation.
  one_shot.session_id.reset();
  state_->delegations.set_session_key(id, testing::fixed_key(4));
  start();
  EXPECT_EQ(call<ipc::method::DelegationSubmit>(one_shot).delegation_id, id);
  const auto outcome = call<ipc::method::DelegationAwaitResult>(
      ipc::DelegationAwaitResultParams{.delegation_id = id, .timeout_secs = 60});
  const auto* failed = std::get_if<ipc::DelegationFailed>(&outcome.outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure_code, "ENVELOPE_NOT_SENT");
  // rfind with position 0 tests for a prefix; what follows is the text of the upload error.
  EXPECT_EQ(failed->failure_reason.rfind("the task was not sent to the donor: ", 0), 0u)
      << failed->failure_reason;
  // In contrast to a session turn, there is no next try: the count drops, the phase becomes
  // "failed" and the key is removed.
  EXPECT_EQ(state_->active_delegations.load(), 0u);
  EXPECT_EQ(state_->delegation_phase(id), "failed");
  EXPECT_FALSE(state_->delegations.session_key(id));
}

// The rows run in order against one daemon and one state, so each sets its own answer and tokens,
// and a success is undone before the next row checks for an untouched state.
TEST_F(UserIpcTest, SubmissionFailuresLeaveTheStateAsItWas) {
  struct Case {
    const char* name;
    // Empty means that the helper supplies no token. The stored token is then used if there is
    // one; with neither, the submission fails before any request is made.
    std::optional<std::string> helper_token;
    std::string stored_token;
    test::StandinResponse answer;
    std::string message;  // empty: success
    // The Authorization header expected at the service; an empty string means that no request may
    // arrive at all.
    std::string bearer;
  };
  const std::vector<Case> cases{
      {"no_token", std::nullopt, "", test::StandinResponse::json(200, submit_answer()),
       "delegation.submit failed: daemon could not obtain a valid access token (not logged in "
       "\u2014 run `zembric-daemon login`) \u2014 run `zembric login`",
       ""},
      {"stale_token", std::nullopt, "from-relay-loop",
       test::StandinResponse::json(200, submit_answer()), "", "Bearer from-relay-loop"},
      {"payment", "t", "", test::StandinResponse::text(402, "wallet is empty"),
       "delegation.submit failed: daemon-submit failed: HTTP 402 Payment Required: wallet is "
       "empty",
       "Bearer t"},
      {"not_json", "t", "", test::StandinResponse::text(200, "<html>"),
       "delegation.submit failed: decoding daemon-submit response", "Bearer t"},
      {"half_answer", "t", "", test::StandinResponse::json(200, R"({"id":"x"})"),
       "delegation.submit failed: decoding daemon-submit response", "Bearer t"},
  };
  start();
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.on("POST", "/delegations/daemon-submit", c.answer);
    set_helper_token(c.helper_token);
    // Set in each row, even to an empty string, because a submission stores the token it used and
    // a later row could otherwise pick that up.
    state_->set_access_token(c.stored_token);
    if (c.message.empty()) {
      call<ipc::method::DelegationSubmit>(params());
      // Takes back what a success leaves behind, the active count and the stash. The failing rows
      // after it expect 0 active delegations and nothing to take.
      state_->delegation_ended();
      state_->delegations.take_submission(util::Uuid::parse(kId));
    } else {
      // A directory is passed on purpose, so that the missing tool context below shows a failed
      // submission recorded none.
      const auto failure = call_failure<ipc::method::DelegationSubmit>(params("/w"));
      // The JSON-RPC code for an internal error; the rows differ only in their messages.
      EXPECT_EQ(failure.code, -32603);
      EXPECT_EQ(failure.message, c.message);
      EXPECT_EQ(state_->active_delegations.load(), 0u);
      EXPECT_FALSE(state_->delegations.take_submission(util::Uuid::parse(kId)));
      EXPECT_FALSE(state_->tools.cwd(util::Uuid::parse(kId)));
    }
    const auto sent = requests_to("POST", "/delegations/daemon-submit");
    if (c.bearer.empty()) {
      EXPECT_EQ(sent.size(), seen);
    } else {
      ASSERT_EQ(sent.size(), seen + 1);
      EXPECT_EQ(sent.back().header("Authorization"), c.bearer);
    }
    seen = sent.size();
  }
}

TEST_F(UserIpcTest, ASubmissionWithoutAnAnswerNamesTheUrlAndTheReason) {
  // Replaced before start(), so the daemon works with this address. The test counts on nothing
  // listening at port 1, which makes the connection fail at once.
  state_ = std::make_shared<UserDaemonState>("http://127.0.0.1:1", daemon_.executor());
  start();
  const auto message = call_failure<ipc::method::DelegationSubmit>(params()).message;
  // The expected text stops at the opening bracket, since what follows depends on the system's own
  // wording of the error.
  EXPECT_TRUE(
      message.starts_with("delegation.submit failed: POST "
                          "http://127.0.0.1:1/delegations/daemon-submit: connection refused ("))
      << message;
}

}  // namespace
}  // namespace zembric::user
