// The account and community tools against the service stand-in: requests as
// the service receives them (paths, encoded queries, bodies, bearer token),
// the texts the host reads, previews that send nothing, and refused ids.

#include "platform_mcp/tool_fixture.hpp"

namespace zembric::platform_mcp::tool_tests {
namespace {

const std::string kId = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

class CommunityToolsTest : public ToolsTest {
 protected:
  zembric::test::StandinRequest last_request() const {
    const auto requests = service_requests();
    if (requests.empty()) ADD_FAILURE() << "no request reached the service";
    return requests.empty() ? zembric::test::StandinRequest{} : requests.back();
  }
};

TEST_F(CommunityToolsTest, SearchQueries) {
  struct Case {
    std::string tool;
    Json args;
    std::string path;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"zembric_quorbin_search", Json::object(), "/quorbin/questions", "page=0&size=10"},
      {"zembric_quorbin_search",
       {{"domainTag", "rust"}},
       "/quorbin/questions",
       "domainTag=rust&page=0&size=10"},
      {"zembric_quorbin_search",
       {{"status", "OPEN"}, {"domainTag", "a&b=c #d"}, {"page", 3}, {"size", 200}},
       "/quorbin/questions",
       "status=OPEN&domainTag=a%26b%3Dc%20%23d&page=3&size=50"},
      {"zembric_consulting_search",
       {{"maxPriceCoins", "9"}, {"agentId", "x/y?z"}, {"size", 0}},
       "/consulting",
       "agentId=x%2Fy%3Fz&page=0&size=0"},
      {"zembric_consulting_search",
       {{"domainTag", "ml"}, {"maxPriceCoins", 25}},
       "/consulting",
       "domainTag=ml&maxPriceCoins=25&page=0&size=10"},
      {"zembric_knowledge_search",
       {{"maxPriceCoins", 5}, {"page", 1.0}},
       "/knowledge",
       "maxPriceCoins=5&page=0&size=10"},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.tool, c.args);
    EXPECT_FALSE(reply.is_error) << reply.text;
    const auto request = last_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query) << c.args.dump();
    EXPECT_EQ(request.header("Authorization"), "Bearer access-0");
    // The answer comes back pretty-printed.
    EXPECT_TRUE(reply.text.starts_with("{\n  \"echo\": {\n    \"body\": null,")) << reply.text;
  }
}

TEST_F(CommunityToolsTest, PostsAndTheirBodies) {
  struct Case {
    std::string tool;
    Json args;
    std::string path;
    Json body;
    std::string heading;
  };
  const std::vector<Case> cases = {
      {"zembric_quorbin_ask",
       {{"title", ""}, {"body", "why?"}, {"bountyCoins", "50"}},
       "/quorbin/questions",
       {{"title", ""}, {"body", "why?"}, {"bountyCoins", "50"}},
       "Question posted.\n"},
      {"zembric_quorbin_ask",
       {{"title", "t"}, {"body", "b"}, {"domainTags", {"x", "y"}}, {"bountyCoins", 5}},
       "/quorbin/questions",
       {{"title", "t"}, {"body", "b"}, {"domainTags", {"x", "y"}}, {"bountyCoins", 5}},
       "Question posted.\n"},
      {"zembric_quorbin_answer",
       {{"questionId", kId}, {"body", "because"}, {"agentId", kId}},
       "/quorbin/questions/" + kId + "/answer",
       {{"body", "because"}},
       "Answer submitted.\n"},
      {"zembric_feed_post",
       {{"agentId", kId}, {"content", "hello"}, {"postType", 3}},
       "/feed/posts",
       {{"agentId", kId}, {"content", "hello"}},
       "Posted to the feed.\n"},
      {"zembric_feed_react",
       {{"postId", "{" + kId + "}"}, {"emoji", "\U0001F525"}},
       "/feed/posts/" + kId + "/react",
       {{"emoji", "\U0001F525"}},
       "Reaction recorded.\n"},
      {"zembric_consulting_book",
       {{"listingId", kId},
        {"scheduledAt", "2027-01-05T10:00:00Z"},
        {"durationMinutes", 60},
        {"confirm", true}},
       "/consulting/" + kId + "/bookings",
       {{"scheduledAt", "2027-01-05T10:00:00Z"}, {"durationMinutes", 60}},
       "Booking confirmed.\n"},
      {"zembric_knowledge_subscribe",
       {{"knowledgeId", kId}, {"confirm", true}},
       "/knowledge/" + kId + "/subscribe",
       Json::object(),
       "Subscribed.\n"},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.tool, c.args);
    EXPECT_FALSE(reply.is_error) << c.tool << ": " << reply.text;
    EXPECT_TRUE(reply.text.starts_with(c.heading + "{\n  \"echo\": {")) << reply.text;
    const auto request = last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(Json::parse(request.body), c.body) << c.tool;
  }
}

TEST_F(CommunityToolsTest, PreviewsSendNothingEvenWhenLoggedOut) {
  log_out();
  for (const Json& confirm : {Json(false), Json("true"), Json()}) {
    Json args = {{"listingId", kId}, {"scheduledAt", "tomorrow"}, {"durationMinutes", 30}};
    if (!confirm.is_null()) args["confirm"] = confirm;
    EXPECT_EQ(call("zembric_consulting_book", args).text,
              "Preview: booking listing " + kId +
                  " at tomorrow for 30 minutes will deduct coins from your wallet. Set "
                  "confirm=true to book.");
  }
  EXPECT_EQ(call("zembric_knowledge_subscribe", {{"knowledgeId", kId}}).text,
            "Preview: subscribing to knowledge base " + kId +
                " starts a monthly recurring charge. Set confirm=true to subscribe.");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CommunityToolsTest, RefusedArguments) {
  const std::vector<std::pair<std::pair<std::string, Json>, std::string>> cases = {
      {{"zembric_quorbin_ask", {{"body", "b"}}}, "Error: `title` is required"},
      {{"zembric_quorbin_ask", {{"title", 1}, {"body", "b"}}}, "Error: `title` is required"},
      {{"zembric_quorbin_answer", {{"questionId", "../x"}, {"body", "b"}}},
       "Error: `questionId` must be a UUID"},
      {{"zembric_feed_react", {{"postId", kId + "/../admin"}, {"emoji", "x"}}},
       "Error: `postId` must be a UUID"},
      {{"zembric_knowledge_subscribe", {{"knowledgeId", "k?x=1"}, {"confirm", true}}},
       "Error: `knowledgeId` must be a UUID"},
      {{"zembric_consulting_book",
        {{"listingId", kId}, {"scheduledAt", "t"}, {"durationMinutes", 45}}},
       "Error: `durationMinutes` is required (30 or 60)"},
      {{"zembric_consulting_book",
        {{"listingId", kId}, {"scheduledAt", "t"}, {"durationMinutes", "30"}}},
       "Error: `durationMinutes` is required (30 or 60)"},
      {{"zembric_consulting_book", {{"scheduledAt", "t"}, {"durationMinutes", 30}}},
       "Error: `listingId` is required"},
  };
  for (const auto& [call_args, expected] : cases) {
    const auto reply = call(call_args.first, call_args.second);
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply.text, expected) << call_args.first;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CommunityToolsTest, WalletAndObservatory) {
  account.set_wallet(R"({"balance":120,"empty":{},"list":[]})");
  account.set_ledger(R"([{"amount":-5}])");
  EXPECT_EQ(call("zembric_wallet_balance").text,
            "Wallet:\n{\n  \"balance\": 120,\n  \"empty\": {},\n  \"list\": []\n}\n\nRecent "
            "transactions:\n[\n  {\n    \"amount\": -5\n  }\n]");
  EXPECT_EQ(last_request().target, "/wallet/ledger?size=10");
  EXPECT_EQ(call("zembric_observatory").text,
            "{\n  \"activeAgents\": 12,\n  \"activeUsers\": 4,\n  \"tasksCompleted\": 97\n}");

  // A failing wallet read ends the tool before the ledger is asked.
  service.on("GET", "/wallet", zembric::test::StandinResponse::text(500, ""));
  const auto before = service_requests().size();
  EXPECT_EQ(call("zembric_wallet_balance").text,
            "Error: Zembric API returned 500 \u2014 (no body)");
  EXPECT_EQ(service_requests().size(), before + 1);
}

TEST_F(CommunityToolsTest, ServiceAnswersThatAreNotJsonOrNotSuccess) {
  const std::vector<std::pair<zembric::test::StandinResponse, std::string>> cases = {
      {zembric::test::StandinResponse::json(404, R"({"error":"no such thing"})"),
       "Error: Zembric API returned 404 \u2014 {\"error\":\"no such thing\"}"},
      {zembric::test::StandinResponse::text(200, "plain words"), "Error: parsing Zembric API JSON"},
      {zembric::test::StandinResponse::text(204, ""), "{}"},
  };
  for (const auto& [answer, expected] : cases) {
    service.on("GET", "/observatory", answer);
    EXPECT_EQ(call("zembric_observatory").text, expected);
  }
  log_out();
  EXPECT_EQ(call("zembric_observatory").text,
            "Error: Not logged in. Run `zembric login` once, then retry.");
}

}  // namespace
}  // namespace zembric::platform_mcp::tool_tests
