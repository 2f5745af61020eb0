// The model catalog: ranking, labels, suggestions for mistyped names, the
// picked label's model, the served-models body, the catalog fetched from the
// service, and what the picker's keys do.

#include "client/model_catalog.hpp"

#include <gtest/gtest.h>

#include "account/access_token.hpp"
#include "client/list_picker.hpp"
#include "support/run_task.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::client {
namespace {

using Json = nlohmann::json;

// The label equals the id and the donor count is 0, so list order is all that separates the rows.
// The suggestion cases rely on that order when several ids match.
std::vector<ModelChoice> choices_of(const std::vector<std::string>& ids) {
  std::vector<ModelChoice> out;
  for (const auto& id : ids) out.push_back({.id = id, .label = id, .donors_online = 0});
  return out;
}

TEST(RankModels, MostServedFirstThenByIdWithLabels) {
  const std::vector<ApiModel> models{{"claude-sonnet-4-6", "Claude Sonnet 4.6", "Anthropic"},
                                     {"gemini-2.5-pro", "Gemini 2.5 Pro", "GOOGLE"},
                                     {"claude-opus-4-8", "Claude Opus 4.8", "Anthropic"},
                                     {"claude-haiku-4-5", "Claude Haiku 4.5", "Ánthropic"}};
  // Worked through: haiku's count ends at 1, so gemini with 3 leads. The -4 counts as 0, which
  // ties opus with sonnet, a model that has no entry at all. The id then decides, and opus sorts
  // before sonnet; ranked as a raw -4, opus would come last.
  const std::vector<CapEntry> capacity{{"claude-haiku-4-5", 5},
                                       {"claude-haiku-4-5", 1},  // the later entry counts
                                       {"gemini-2.5-pro", 3},
                                       {"claude-opus-4-8", -4}};
  const auto ranked = rank_models_by_availability(models, capacity);
  std::vector<std::string> labels;
  for (const auto& choice : ranked) labels.push_back(choice.label);
  // The provider is lowercased in the label, beyond ASCII too (Á becomes á), while the display
  // name and the id keep their spelling.
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Gemini 2.5 Pro (google, 3 online) [gemini-2.5-pro]",
                        "Claude Haiku 4.5 (ánthropic, 1 online) [claude-haiku-4-5]",
                        "Claude Opus 4.8 (anthropic, no donors online) [claude-opus-4-8]",
                        "Claude Sonnet 4.6 (anthropic, no donors online) [claude-sonnet-4-6]"}));
}

TEST(SuggestModelName, ContainmentThenNearestWithinTheThreshold) {
  const auto catalog = choices_of({"claude-sonnet-4-6", "claude-opus-4-8", "gemini-2.5-pro"});
  struct Case {
    std::string typed;
    std::optional<std::string> suggestion;
  };
  // Containment is tried before distance: "claude" is inside two ids and the earlier one wins.
  // Empty text is a substring of every string, so it has to be turned away before that step.
  const std::vector<Case> cases{
      {"claude", "claude-sonnet-4-6"},            // first that contains it
      {"  CLAUDE-OPUS-4-8 ", "claude-opus-4-8"},  // case and spaces
      {"claude-opus-48", "claude-opus-4-8"},      // one letter missing
      {"gpt-4o-mini-xyz", std::nullopt},          // 15 bytes, distance 6 or more
      {"claude-opz-4", "claude-opus-4-8"},        // 12 bytes, distance 4, threshold 5
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(suggest_model_name(c.typed, catalog), c.suggestion) << c.typed;
  // 4-byte text against 5-byte ids: the threshold is 2.
  const auto short_ids = choices_of({"abcde"});
  // Distance 3: c becomes x, d becomes y, and e is missing, which is one over the threshold.
  EXPECT_EQ(suggest_model_name("abxy", short_ids), std::nullopt);
  // Distance 2: d becomes x and e is missing. A distance equal to the threshold is still accepted.
  EXPECT_EQ(suggest_model_name("abcx", short_ids), "abcde");
  EXPECT_EQ(suggest_model_name("anything", {}), std::nullopt);
}

TEST(FindPickedModel, LabelsMatchByteForByte) {
  const std::vector<LabelledModel> pairs{{"Platform's choice", "PLATFORM_CHOICE"},
                                         {"Claude (anthropic) [c]", "c"}};
  EXPECT_EQ(find_picked_model(pairs, "Claude (anthropic) [c]"), pairs[1]);
  // Only the case of the first letter differs, and that is enough for no match.
  EXPECT_EQ(find_picked_model(pairs, "claude (anthropic) [c]"), std::nullopt);
}

TEST(ServedModelsBody, ConcurrencyIsClamped) {
  // Pairs of the number given and the number written: 0 is raised to 1, 200 is cut to 50, and 8
  // lies within the range and stays.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases{{0, 1}, {8, 8}, {200, 50}};
  for (const auto& [given, written] : cases) {
    // In this JSON library a braced list of string-keyed pairs becomes an object, and one more
    // pair of braces around it makes an array. Dropping a level here changes the expected shape.
    EXPECT_EQ(build_served_models_body({"m"}, given), (Json{{"capabilities",
                                                             {{{"available", true},
                                                               {"backendKind", "CLI_AGENT"},
                                                               {"maxConcurrent", written},
                                                               {"model", "m"}}}}}));
  }
  // With no models the key is still written, holding an empty array rather than null.
  EXPECT_EQ(build_served_models_body({}, 3), (Json{{"capabilities", Json::array()}}));
}

class FetchCatalogTest : public test::TempHomeTest {
 protected:
  test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  // Both spellings are set because HTTP clients differ in which they read. A proxy configured on
  // the machine would otherwise receive the loopback requests.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  test::ServiceStandin service;

  void log_in() {
    account::open_device_token_store()->save(
        core::TokenSet("access-1", "refresh-1", util::now_utc() + std::chrono::hours(1)));
  }

  // Returns the exception the fetch ended with, or null on success. `out` is assigned only after
  // the await succeeds, so a failed fetch leaves it as it was. The extra slashes on the base URL
  // check that request paths still come out with a single one.
  std::exception_ptr fetch(std::vector<ModelChoice>& out) {
    return test::failure_of([&]() -> async::Task<bool> {
      out = co_await fetch_model_catalog(service.base_url() + "//");
      co_return true;
    });
  }
};

TEST_F(FetchCatalogTest, CapacityIsBestEffort) {
  log_in();
  // The service lists b before a, so the order a, b in the cases below can only come from sorting
  // by id.
  service.on("GET", "/api/models",
             test::StandinResponse::json(
                 200, R"([{"wireId":"b","displayName":"B","provider":"P","extra":1},
                          {"wireId":"a","displayName":"A","provider":"P"}])"));
  const std::vector<std::pair<test::StandinResponse, std::vector<std::string>>> cases{
      {test::StandinResponse::json(200, R"({"providers":[{"model":"b","donorsOnline":2}]})"),
       {"b", "a"}},
      // Unreadable as a whole: every count is 0, so the order is by id.
      {test::StandinResponse::json(200, R"({"providers":[{"model":"b"}]})"), {"a", "b"}},
      {test::StandinResponse::json(200, R"({})"), {"a", "b"}},
      {test::StandinResponse::json(503, "down"), {"a", "b"}},
  };
  for (const auto& [capacity, order] : cases) {
    service.on("GET", "/api/network/capacity", capacity);
    std::vector<ModelChoice> catalog;
    // Whatever the capacity call answers, even a 503 whose body is not JSON, the fetch as a whole
    // must not fail.
    ASSERT_EQ(fetch(catalog), nullptr);
    std::vector<std::string> ids;
    for (const auto& choice : catalog) ids.push_back(choice.id);
    EXPECT_EQ(ids, order);
  }
  EXPECT_EQ(service.requests().front().header("Authorization"), "Bearer access-1");
  EXPECT_EQ(service.requests().front().path, "/api/models");
}

TEST_F(FetchCatalogTest, FailuresNameTheCall) {
  std::vector<ModelChoice> catalog;
  // This has to run before log_in(), while no token is stored. The front of the error chain is the
  // outermost message.
  EXPECT_EQ(util::error_chain(fetch(catalog)).front(),
            "unable to obtain a fresh access token; run `zembric login` first");
  log_in();
  const std::vector<std::pair<test::StandinResponse, std::string>> cases{
      {test::StandinResponse::json(401, "{}"), "GET /api/models rejected"},
      {test::StandinResponse::json(200, R"([{"wireId":"a"}])"),
       "GET /api/models returned malformed JSON"},
      {test::StandinResponse::json(200, R"({"models":[]})"),
       "GET /api/models returned malformed JSON"},
  };
  for (const auto& [answer, message] : cases) {
    service.on("GET", "/api/models", answer);
    EXPECT_EQ(util::error_chain(fetch(catalog)).front(), message);
  }
  // An empty array is a valid answer and gives an empty catalog, unlike the object body above,
  // which counts as malformed.
  service.on("GET", "/api/models", test::StandinResponse::json(200, "[]"));
  ASSERT_EQ(fetch(catalog), nullptr);
  EXPECT_TRUE(catalog.empty());
}

TEST(ListPicker, TypingFiltersAndTheCursorWraps) {
  // The cursor starts on row 1 of three; two steps down go to row 2 and then wrap to row 0.
  ListPickerState single({"Platform's choice", "Claude Opus", "Gemini Pro"}, 1, false);
  EXPECT_EQ(single.current(), "Claude Opus");
  single.down();
  single.down();
  EXPECT_EQ(single.current(), "Platform's choice");
  single.type("GEM");
  // Visible rows are indexes into the full list, not positions among the matches, and the filter
  // ignores case.
  EXPECT_EQ(single.visible(), (std::vector<std::size_t>{2}));
  EXPECT_EQ(single.current(), "Gemini Pro");
  single.type("x");
  // "GEMx" matches nothing, so there is no current row until a character is erased.
  EXPECT_EQ(single.current(), std::nullopt);
  single.erase();
  EXPECT_EQ(single.current(), "Gemini Pro");
  EXPECT_EQ(single.lines("Select a model", "help"),
            (std::vector<std::string>{"? Select a model GEM", "> Gemini Pro", "[help]"}));

  std::vector<std::string> many;
  for (int i = 0; i < 9; ++i) many.push_back("m" + std::to_string(i));
  // Row 3 starts out ticked. Toggling at rows 0 and 8 adds to it, and the chosen labels come back
  // with m3 between the two.
  ListPickerState multiple(many, 0, true, {3});
  multiple.toggle();
  for (int i = 0; i < 8; ++i) multiple.down();
  multiple.toggle();
  EXPECT_EQ(multiple.chosen_labels(), (std::vector<std::string>{"m0", "m3", "m8"}));
  // Seven rows a page: the cursor on the ninth row shows the second page.
  EXPECT_EQ(multiple.lines("S", "h"),
            (std::vector<std::string>{"? S ", "  [ ] m7", "> [x] m8", "[h]"}));
}

TEST(ListPicker, NothingIsPickedWithoutATerminalOrRows) {
  // Tests run without a terminal on standard input.
  EXPECT_EQ(pick_model_interactively({"a"}, 0), std::nullopt);
  EXPECT_EQ(pick_model_interactively({}, 0), std::nullopt);
  // Index 1 is past the end of a one-row list; the answer is still an empty optional, not an
  // exception.
  EXPECT_EQ(pick_model_interactively({"a"}, 1), std::nullopt);
  EXPECT_EQ(pick_served_models({"a"}, {}), std::nullopt);
}

}  // namespace
}  // namespace zembric::client
