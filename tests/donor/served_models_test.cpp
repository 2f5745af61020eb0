// Which models a donor serves: the service's list, the command line, the
// catalog of models whose tool is installed, or the picker; validated
// against the enabled catalog when it is known.

#include "donor/served_models.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "donor/donor_banner.hpp"
#include "donor/donor_fixture.hpp"
#include "util/error.hpp"

namespace zembric::donor {
namespace {

using testing::DonorTest;
using ::testing::ElementsAre;

// Runs settle_served_models once per row of a table, with tool detection, catalog fetch, terminal
// check, picker and publication replaced by functions that answer from the row. One shared test
// body builds the configuration and the service's snapshot, awaits the result, then compares the
// returned models, the changed configuration, the number of catalog requests, the published body
// and, where the row names one, a warning. Catalog entries get a label that differs from their id,
// since the picker deals in labels and the rest in ids. A separate test reads the donor banner as
// text.
ModelChoice choice(std::string id) {
  return ModelChoice{id, "label of " + id, 0};
}

struct Scenario {
  // Becomes the last part of the test's name, so it must be unique in the table and hold letters,
  // digits or underscores.
  std::string name{};
  // Tool names, not model ids: with claude installed, claude-opus-4-8 can be served and
  // gemini-2.5-pro cannot.
  std::vector<std::string> installed{};
  std::optional<std::vector<std::string>> catalog{};  // none: the fetch fails
  // None means that no settings snapshot is passed at all, which is a different input from a list
  // of blank names.
  std::optional<std::vector<std::string>> server_list{};
  // When set, the configured model stands: gemini-2.5-pro alone is served although both tools are
  // installed and the catalog lists three models.
  bool model_given = false;
  bool pick_model = false;
  // With pick_model set and no terminal, the configured model is served, ahead of the service's
  // own list, and a warning is logged.
  bool terminal = true;
  // What the picker answers (ids); none: the user pressed Escape.
  std::optional<std::vector<std::string>> picked{};
  // Needs at least one entry, since the test body takes the front as donor_model.
  std::vector<std::string> configured{"claude-sonnet-4-6"};
  // Follows the catalog's order and not the picker's: picking sonnet, then opus is expected to
  // give opus, then sonnet.
  std::vector<std::string> expected_served{};
  std::vector<std::string> expected_donor_models{};
  // 0 when no tool is installed, 1 when no picker comes up, and 2 when one is asked for on a
  // terminal.
  std::size_t expected_catalog_requests = 0;
  std::optional<std::string> expected_published{};
  bool publish_fails = false;
  // Left out, the log is not checked; it does not mean that no warning is expected.
  std::optional<std::string> expected_warning{};
};

class ServedModelsTest : public DonorTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ServedModelsTest, Settles) {
  const auto& s = GetParam();
  core::DaemonConfig config{};
  config.donor_model = s.configured.front();
  if (s.configured.size() > 1) config.donor_models = s.configured;
  // Above the limit seen in the published body, where the 80 comes out as a maxConcurrent of 50.
  config.max_concurrent_tasks = 80;
  std::size_t catalog_requests = 0;
  std::optional<std::string> published{};
  ServedModelSeams seams{};
  seams.detect_installed_tools = [&] { return s.installed; };
  seams.fetch_catalog = [&](std::string, std::string) -> async::Task<std::vector<ModelChoice>> {
    // Counted before the failure below, so an unreachable catalog still shows as one request.
    ++catalog_requests;
    if (!s.catalog) throw util::Error("GET /api/models request failed");
    std::vector<ModelChoice> out{};
    for (const auto& id : *s.catalog) out.push_back(choice(id));
    co_return out;
  };
  seams.stdin_is_terminal = [&] { return s.terminal; };
  seams.pick = [&](std::vector<std::string> labels) {
    // Escape is an error, unlike an empty list, which means that the picker was confirmed with
    // nothing chosen.
    if (!s.picked) throw util::Error("model selection cancelled");
    std::vector<std::string> chosen{};
    for (const auto& id : *s.picked) chosen.push_back("label of " + id);
    // Checks the labels that were offered: a model that the row picks must not have been filtered
    // out before the picker.
    for (const auto& label : chosen) EXPECT_THAT(labels, ::testing::Contains(label));
    return chosen;
  };
  seams.publish = [&](std::string, std::string, std::string body) -> async::Task<void> {
    // Thrown before the body is stored, so published stays empty for a failed publication.
    if (s.publish_fails) throw util::Error("PUT /api/donor/models rejected");
    published = body;
    co_return;
  };
  std::optional<account::DonorSettingsSnapshot> snapshot{};
  if (s.server_list) {
    snapshot.emplace();
    snapshot->servedModels = s.server_list;
  }
  std::vector<std::string> served{};
  run([&]() -> async::Task<void> {
    served = co_await settle_served_models(config,
                                           ServedModelInputs{.pick_model = s.pick_model,
                                                             .model_given = s.model_given,
                                                             .snapshot = snapshot,
                                                             .api_base = "http://service",
                                                             .access_token = "t"},
                                           seams);
  });
  EXPECT_EQ(served, s.expected_served);
  EXPECT_EQ(config.donor_models, s.expected_donor_models);
  EXPECT_EQ(catalog_requests, s.expected_catalog_requests);
  EXPECT_EQ(published, s.expected_published);
  if (s.expected_warning) EXPECT_TRUE(logs_.contains("WARN", *s.expected_warning));
}

// The gemini model sits between the two claude ones, so a filter by installed tool has to skip an
// entry in the middle and keep the order of the others.
const std::vector<std::string> kBoth{"claude-opus-4-8", "gemini-2.5-pro", "claude-sonnet-4-6"};

// The rows show what wins over what. No installed tool gives an empty result without asking for
// the catalog. An unreachable catalog lets the service's list, or else the configured model,
// through unchecked, as with claude-haiku-4-5. With the catalog known, a model that it does not
// list or whose tool is missing is dropped, and the row with gemini alone ends with nothing to
// serve. Escape, a failed publication and an empty pick fall back to the configured
// claude-sonnet-4-6.
INSTANTIATE_TEST_SUITE_P(
    Donor, ServedModelsTest,
    ::testing::Values(
        Scenario{.name = "ServerListValidatedAgainstInstalledTools",
                 .installed = {"claude"},
                 .catalog = kBoth,
                 .server_list = std::vector<std::string>{"claude-opus-4-8", "gemini-2.5-pro"},
                 .expected_served = {"claude-opus-4-8"},
                 .expected_donor_models = {"claude-opus-4-8"},
                 .expected_catalog_requests = 1},
        Scenario{.name = "BlankServerNamesCountAsNoList",
                 .installed = {"claude"},
                 .catalog = kBoth,
                 .server_list = std::vector<std::string>{"", "  "},
                 .expected_served = {"claude-opus-4-8", "claude-sonnet-4-6"},
                 .expected_donor_models = {"claude-opus-4-8", "claude-sonnet-4-6"},
                 .expected_catalog_requests = 1},
        Scenario{.name = "NoToolInstalledKeepsTheConfiguration",
                 .installed = {},
                 .catalog = kBoth,
                 .server_list = std::vector<std::string>{"claude-opus-4-8"},
                 .expected_served = {},
                 .expected_donor_models = {},
                 .expected_catalog_requests = 0},
        Scenario{.name = "CatalogUnreachableServesTheServerListUnchecked",
                 .installed = {"claude"},
                 .catalog = std::nullopt,
                 .server_list = std::vector<std::string>{"claude-haiku-4-5"},
                 .expected_served = {"claude-haiku-4-5"},
                 .expected_donor_models = {"claude-haiku-4-5"},
                 .expected_catalog_requests = 1},
        Scenario{.name = "CatalogUnreachableServesTheConfiguredModel",
                 .installed = {"claude"},
                 .catalog = std::nullopt,
                 .expected_served = {"claude-sonnet-4-6"},
                 .expected_donor_models = {"claude-sonnet-4-6"},
                 .expected_catalog_requests = 1},
        Scenario{.name = "ModelGivenOnTheCommandLine",
                 .installed = {"claude", "gemini"},
                 .catalog = kBoth,
                 .model_given = true,
                 .configured = {"gemini-2.5-pro"},
                 .expected_served = {"gemini-2.5-pro"},
                 .expected_donor_models = {"gemini-2.5-pro"},
                 .expected_catalog_requests = 1},
        Scenario{.name = "PickWithoutATerminal",
                 .installed = {"claude"},
                 .catalog = kBoth,
                 .server_list = std::vector<std::string>{"claude-opus-4-8"},
                 .pick_model = true,
                 .terminal = false,
                 .expected_served = {"claude-sonnet-4-6"},
                 .expected_donor_models = {"claude-sonnet-4-6"},
                 .expected_catalog_requests = 1,
                 .expected_warning =
                     "--pick-model needs an interactive terminal — using configured models"},
        Scenario{
            .name = "PickedModelsArePublished",
            .installed = {"claude"},
            .catalog = kBoth,
            .pick_model = true,
            .picked = std::vector<std::string>{"claude-sonnet-4-6", "claude-opus-4-8"},
            .expected_served = {"claude-opus-4-8", "claude-sonnet-4-6"},
            .expected_donor_models = {"claude-opus-4-8", "claude-sonnet-4-6"},
            .expected_catalog_requests = 2,
            .expected_published =
                R"({"capabilities":[{"available":true,"backendKind":"CLI_AGENT","maxConcurrent":50,"model":"claude-opus-4-8"},)"
                R"({"available":true,"backendKind":"CLI_AGENT","maxConcurrent":50,"model":"claude-sonnet-4-6"}]})"},
        Scenario{
            .name = "AFailedPublicationServesTheConfiguredModel",
            .installed = {"claude"},
            .catalog = kBoth,
            .pick_model = true,
            .picked = std::vector<std::string>{"claude-opus-4-8"},
            .expected_served = {"claude-sonnet-4-6"},
            .expected_donor_models = {"claude-sonnet-4-6"},
            .expected_catalog_requests = 2,
            .publish_fails = true,
            .expected_warning = "interactive model selection failed — using configured models"},
        Scenario{.name = "NoCatalogModelForTheInstalledToolOffersNoPicker",
                 .installed = {"gemini"},
                 .catalog = std::vector<std::string>{"claude-opus-4-8"},
                 .pick_model = true,
                 .configured = {"gemini-2.5-pro"},
                 .expected_served = {},
                 .expected_donor_models = {},
                 .expected_catalog_requests = 2,
                 .expected_warning =
                     "none of the catalog models match your installed CLIs — nothing to select"},
        Scenario{
            .name = "EscapeInThePicker",
            .installed = {"claude"},
            .catalog = kBoth,
            .pick_model = true,
            .picked = std::nullopt,
            .expected_served = {"claude-sonnet-4-6"},
            .expected_donor_models = {"claude-sonnet-4-6"},
            .expected_catalog_requests = 2,
            .expected_warning = "interactive model selection failed — using configured models"},
        Scenario{.name = "NothingPickedPublishesNothing",
                 .installed = {"claude"},
                 .catalog = kBoth,
                 .pick_model = true,
                 .picked = std::vector<std::string>{},
                 .expected_served = {"claude-sonnet-4-6"},
                 .expected_donor_models = {"claude-sonnet-4-6"},
                 .expected_catalog_requests = 2}),
    [](const auto& info) { return info.param.name; });

TEST(DonorBannerTest, ShowsServedModelsCapacityAndBudget) {
  // Asks for plain text, since colour codes could split the phrases searched for below. The
  // setting lasts for this scope.
  test::ScopedEnv no_color("NO_COLOR", "1");
  core::DaemonConfig config{};
  config.donor_models = {"claude-opus-4-8", "claude-sonnet-4-6"};
  config.relay_url = "https://service.example";
  auto lines = donor_banner_lines(config);
  std::string text{};
  // Joined into one string, so the checks do not depend on which banner line holds a phrase.
  for (const auto& line : lines) text += line + "\n";
  EXPECT_NE(text.find("Zembric donor"), std::string::npos) << text;
  EXPECT_NE(text.find("claude-opus-4-8, claude-sonnet-4-6"), std::string::npos) << text;
  EXPECT_NE(text.find("up to 2 task(s) at once"), std::string::npos) << text;
  EXPECT_NE(text.find("unlimited (no weekly cap set)"), std::string::npos) << text;
  EXPECT_NE(text.find("Sharing your AI plan. Earning coins. Press Ctrl-C to stop."),
            std::string::npos);
  config.weekly_token_budget = 2000000;
  // Drops the first banner, so the search below sees the second one alone.
  text.clear();
  for (const auto& line : donor_banner_lines(config)) text += line + "\n";
  EXPECT_NE(text.find("2000000 tokens / week"), std::string::npos) << text;
}

}  // namespace
}  // namespace zembric::donor
