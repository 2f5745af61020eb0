// The service's answers to the user daemon, read by their records: what each
// record requires, which values it refuses with which text, and that a
// refused answer yields nothing.

#include "user/service_answers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/io.hpp"
#include "json/read_error.hpp"
#include "user/chat_answers.hpp"

namespace zembric::user {
namespace {

constexpr const char* kId = "0b5a3c1e-2f4d-4e6a-9b8c-7d6e5f4a3b2c";
constexpr const char* kOtherId = "1c6b4d2f-3a5e-4f7b-8c9d-0e1f2a3b4c5d";

struct RefusedCase {
  const char* name;
  std::string body;
  // The reader's message without its position.
  std::string error;
};

template <class T>
void expect_refused(const std::vector<RefusedCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)json::read_text<T>(c.body);
      ADD_FAILURE() << "read: " << c.body;
    } catch (const json::ReadError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.substr(0, message.find(" at line ")), c.error);
    }
  }
}

std::string submit_answer(std::string extra = {}) {
  return std::string(R"({"id":")") + kId +
         R"(","estimatedCoinsLow":3,"estimatedCoinsHigh":9,"maxCoinsCap":50,"state":"PENDING")" +
         extra + "}";
}

TEST(ServiceAnswersTest, SubmissionAnswerSkipsUnknownKeysAndRefusesBadOnes) {
  const auto answer = json::read_text<DaemonSubmitResponseBody>(
      submit_answer(R"(,"extra":{"nested":[1,{"x":null}]})"));
  EXPECT_EQ(answer, (DaemonSubmitResponseBody{.id = util::Uuid::parse(kId),
                                              .estimatedCoinsLow = 3,
                                              .estimatedCoinsHigh = 9,
                                              .maxCoinsCap = 50,
                                              .state = "PENDING"}));
  const std::string id = std::string(R"({"id":")") + kId + R"(",)";
  expect_refused<DaemonSubmitResponseBody>({
      {"two_missing", id + R"("estimatedCoinsLow":1,"estimatedCoinsHigh":2})",
       "missing field `maxCoinsCap`"},
      {"negative",
       id + R"("estimatedCoinsLow":-1,"estimatedCoinsHigh":2,"maxCoinsCap":3,"state":"s"})",
       "invalid value: integer `-1`, expected u64"},
      {"fraction",
       id + R"("estimatedCoinsLow":3.0,"estimatedCoinsHigh":2,"maxCoinsCap":3,"state":"s"})",
       "invalid type: floating point `3.0`, expected u64"},
      {"exponent",
       id + R"("estimatedCoinsLow":1e3,"estimatedCoinsHigh":2,"maxCoinsCap":3,"state":"s"})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"too_large",
       id +
           R"("estimatedCoinsLow":18446744073709551616,"estimatedCoinsHigh":2,"maxCoinsCap":3,"state":"s"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"null_required",
       id + R"("estimatedCoinsLow":null,"estimatedCoinsHigh":2,"maxCoinsCap":3,"state":"s"})",
       "invalid type: null, expected u64"},
      {"null_text",
       id + R"("estimatedCoinsLow":1,"estimatedCoinsHigh":2,"maxCoinsCap":3,"state":null})",
       "invalid type: null, expected a string"},
      {"duplicate_last", submit_answer(R"(,"state":"AGAIN")"), "duplicate field `state`"},
      {"id_number",
       R"({"id":7,"estimatedCoinsLow":1,"estimatedCoinsHigh":2,"maxCoinsCap":3,"state":"s"})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {"id_not_uuid",
       R"({"id":"nope","estimatedCoinsLow":1,"estimatedCoinsHigh":2,"maxCoinsCap":3,"state":"s"})",
       "UUID parsing failed: invalid UUID text `nope`: invalid length 4, expected 32 or 36 "
       "characters"},
      {"not_an_object", "true",
       "invalid type: boolean `true`, expected struct DaemonSubmitResponseBody"},
  });
}

TEST(ServiceAnswersTest, StatusAnswerReadsSnakeCaseAndTreatsNullAsAbsent) {
  EXPECT_EQ(
      json::read_text<StatusPayload>(
          R"({"state":"FAILED","failure_code":null,"failureCode":"X","failure_reason_oneliner":"r"})"),
      (StatusPayload{
          .state = "FAILED", .failure_code = std::nullopt, .failure_reason_oneliner = "r"}));
  expect_refused<StatusPayload>({
      {"no_state", R"({"failure_code":"X"})", "missing field `state`"},
      {"code_not_text", R"({"state":"FAILED","failure_code":5})",
       "invalid type: integer `5`, expected a string"},
      {"duplicate", R"({"state":"A","state":"B"})", "duplicate field `state`"},
  });
}

TEST(ServiceAnswersTest, SavingsAnswersAreBothOptionalSigned) {
  for (const auto& body : {std::string("{}"), std::string(R"({"marketReferenceCoins":null})")}) {
    EXPECT_EQ(json::read_text<SavingsPayload>(body), SavingsPayload{}) << body;
  }
  EXPECT_EQ(json::read_text<SavingsPayload>(R"({"marketReferenceCoins":-5,"savedPercent":35})"),
            (SavingsPayload{.marketReferenceCoins = -5, .savedPercent = 35}));
  expect_refused<SavingsPayload>({
      {"too_large", R"({"savedPercent":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"fraction", R"({"savedPercent":1.5})", "invalid type: floating point `1.5`, expected i64"},
  });
  expect_refused<DelegationSavings>({
      {"duplicate", R"({"savedPercent":1,"savedPercent":2})", "duplicate field `savedPercent`"},
  });
}

TEST(ServiceAnswersTest, ChatSessionAnswerNeedsOnlyItsTwoIds) {
  const std::string ids =
      std::string(R"({"id":")") + kId + R"(","delegationId":")" + kOtherId + R"(")";
  const auto bare = json::read_text<ChatSessionResp>(ids + "}");
  ChatSessionResp expected;
  expected.id = util::Uuid::parse(kId);
  expected.delegationId = util::Uuid::parse(kOtherId);
  EXPECT_EQ(bare, expected);
  const auto full = json::read_text<ChatSessionResp>(
      ids +
      R"(,"state":"ENDED","actualCoinsCharged":-5,"estimatedCoinsSoFar":7,)"
      R"("sessionCoinBudget":0,"delegation":{},"firstTurn":{"userMessageId":")" +
      kId + R"(","assistantMessageId":")" + kOtherId + R"("}})");
  EXPECT_EQ(full.actualCoinsCharged, -5);
  EXPECT_EQ(full.sessionCoinBudget, 0u);  // a present zero
  EXPECT_EQ(full.delegation, DelegationSavings{});
  ASSERT_TRUE(full.firstTurn);
  EXPECT_EQ(full.firstTurn->assistantMessageId, util::Uuid::parse(kOtherId));
  EXPECT_EQ(json::read_text<ChatSessionResp>(ids + R"(,"delegation":null})").delegation,
            std::nullopt);
  expect_refused<ChatSessionResp>({
      {"no_delegation_id", std::string(R"({"id":")") + kId + R"("})",
       "missing field `delegationId`"},
      {"charge_too_large", ids + R"(,"actualCoinsCharged":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"budget_negative", ids + R"(,"sessionCoinBudget":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"first_turn_half", ids + R"(,"firstTurn":{"userMessageId":")" + kId + R"("}})",
       "missing field `assistantMessageId`"},
      {"duplicate_state", ids + R"(,"state":"A","state":"B"})", "duplicate field `state`"},
  });
  expect_refused<ChatTurnResp>({
      {"empty", "{}", "missing field `assistantMessageId`"},
      {"null", R"({"assistantMessageId":null})",
       "invalid type: null, expected a formatted UUID string"},
  });
  EXPECT_EQ(
      json::read_text<ChatTurnResp>(std::string(R"({"assistantMessageId":")") + kId + R"(","x":1})")
          .assistantMessageId,
      util::Uuid::parse(kId));
}

TEST(ServiceAnswersTest, AllowlistIsAnArrayOfRulesWithBothTexts) {
  EXPECT_TRUE(json::read_text<std::vector<AllowlistRule>>("[]").empty());
  EXPECT_EQ(json::read_text<std::vector<AllowlistRule>>(
                R"([{"ruleType":"anything","ruleValue":"/p","note":1}])"),
            (std::vector<AllowlistRule>{{.rule_type = "anything", .rule_value = "/p"}}));
  expect_refused<std::vector<AllowlistRule>>({
      {"no_value", R"([{"ruleType":"read_path"}])", "missing field `ruleValue`"},
      {"null_type", R"([{"ruleType":null,"ruleValue":"x"}])",
       "invalid type: null, expected a string"},
  });
}

}  // namespace
}  // namespace zembric::user
