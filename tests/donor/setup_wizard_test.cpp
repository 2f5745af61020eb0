// The donor set-up check: when it asks, what each answer means, and what it
// writes (never the static access token; 0600 through a temporary file).

#include "donor/setup_wizard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>

#include "core/paths.hpp"
#include "donor/donor_fixture.hpp"
#include "donor/first_run.hpp"

namespace zembric::donor {
namespace {

using testing::DonorTest;

TEST(SetupAnswersTest, ModelChoice) {
  const auto claude = builtin_models(false);
  struct Case {
    std::string answer;
    std::string model;
  };
  // A number is a position in the list counted from 1, and a leading plus is accepted. Positions
  // outside the list, 0 and 9 here, fall back to the default. Text that cannot be read as a number
  // is taken as a model name as it stands, and that includes a run of digits too long for an
  // integer.
  for (const auto& c : std::vector<Case>{{"", "claude-sonnet-4-6"},
                                         {"0", "claude-sonnet-4-6"},
                                         {"3", "claude-haiku-4-5"},
                                         {"+2", "claude-opus-4-8"},
                                         {"9", "claude-sonnet-4-6"},
                                         {"99999999999999999999999", "99999999999999999999999"},
                                         {"my-model", "my-model"}}) {
    EXPECT_EQ(wizard_model_choice(c.answer, claude, "claude-sonnet-4-6"), c.model) << c.answer;
  }
  // With no list to choose from, the default passed in is still returned.
  EXPECT_EQ(wizard_model_choice("", {}, "gemini-2.5-flash"), "gemini-2.5-flash");
}

TEST(SetupAnswersTest, ConcurrencyAndBudget) {
  struct Concurrency {
    std::string answer;
    std::uint8_t tasks;
  };
  // Readable numbers are clamped to 1 through 10, so 0 becomes 1 and 15 becomes 10. What does not
  // fit eight unsigned bits counts as unreadable, like "x": 300 and -1 give the default of 2, not
  // the nearest bound.
  for (const auto& c : std::vector<Concurrency>{
           {"", 2}, {"0", 1}, {"15", 10}, {"300", 2}, {"-1", 2}, {"+3", 3}, {"x", 2}, {"10", 10}}) {
    EXPECT_EQ(wizard_concurrency(c.answer), c.tasks) << c.answer;
  }
  struct Budget {
    std::string answer;
    std::optional<std::uint64_t> tokens;
  };
  // Answers are in thousands of tokens, and 0 is a real budget, distinct from none.
  // 18446744073709551 is the largest answer whose product with 1000 still fits 64 bits; one more
  // would overflow and gives no budget rather than a wrapped one. The last row, 2 to the power 64,
  // already fails to fit before the multiplication.
  for (const auto& c : std::vector<Budget>{{"", std::nullopt},
                                           {"lots", std::nullopt},
                                           {"500", 500000},
                                           {"0", 0},
                                           {"+7", 7000},
                                           {"18446744073709551", 18446744073709551000u},
                                           {"18446744073709552", std::nullopt},
                                           {"18446744073709551616", std::nullopt}}) {
    EXPECT_EQ(wizard_budget(c.answer), c.tokens) << c.answer;
  }
}

TEST(SetupAnswersTest, PublicCatalogKeepsTheChosenProvider) {
  // An entry may be an object or an array in the order id, display name, provider. Unknown members
  // such as "extra" are ignored, and the provider is compared without regard to case: "anthropic"
  // matches "ANTHROPIC", while the GEMINI entry is dropped.
  const auto models = public_models_from_json(
      R"([{"wireId":"claude-x","displayName":"Claude X","provider":"anthropic","extra":1},)"
      R"(["gemini-y","Gemini Y","GEMINI"]])",
      "ANTHROPIC");
  EXPECT_EQ(models, (std::vector<ModelEntry>{{"claude-x", "Claude X"}}));
  // An entry without its display name and provider fails the whole catalog instead of being
  // skipped.
  EXPECT_ANY_THROW(public_models_from_json(R"([{"wireId":"a"}])", "ANTHROPIC"));
}

// Runs the set-up check with its contacts to the outside replaced by functions that read from and
// record into the members below. Those functions capture the fixture itself, so they must not be
// used after the test ends.
class SetupWizardTest : public DonorTest {
 protected:
  // The arguments decide which path the check takes: the tools reported as installed, whether
  // standard input is a terminal, the lines typed, and the catalog the service offers.
  SetupSeams seams(std::vector<std::string> installed, bool terminal,
                   std::deque<std::string> answers,
                   std::optional<std::vector<ModelEntry>> catalog = std::nullopt) {
    // Replaces what an earlier call left over. The counter and the collected output are not reset,
    // so a test that runs the check twice adds to both.
    answers_ = std::move(answers);
    SetupSeams h;
    h.write = [this](std::string_view text) { output_ += text; };
    // Once the scripted lines are used up, further reads give an empty line, which is how the
    // tests play end of input. Those reads are counted too.
    h.read_line = [this]() -> async::Task<std::string> {
      ++reads_;
      if (answers_.empty()) co_return "";
      auto line = answers_.front();
      answers_.pop_front();
      co_return line;
    };
    h.stdin_is_terminal = [terminal] { return terminal; };
    h.detect_installed_tools = [installed] { return installed; };
    // Finds nothing whatever the name, so the dialogue goes through its step for a missing tool,
    // and a second look fails as well.
    h.locate_tool = [](std::string_view) -> std::optional<std::filesystem::path> {
      return std::nullopt;
    };
    // No catalog stands for a service that could not be reached; the dialogue then shows its
    // built-in list. The arguments of the request are not looked at.
    h.public_models =
        [catalog](std::string, std::string) -> async::Task<std::optional<std::vector<ModelEntry>>> {
      co_return catalog;
    };
    h.path_variable = [] { return std::optional<std::string>("/usr/bin:/bin"); };
    return h;
  }

  // The check changes config in place, so tests read the outcome from their own object as well as
  // from the file. Without a configuration file it asks only when there is a terminal and no
  // installed tool; an installed tool or a missing terminal makes it write without asking.
  void check(core::DaemonConfig& config, SetupSeams h) {
    run([&]() -> async::Task<void> { co_await run_donor_setup_wizard(config, std::move(h)); });
  }

  // Whether this file exists decides if a start counts as the first one.
  std::filesystem::path config_path() const { return product_dir() / "config.toml"; }

  std::string output_;
  std::deque<std::string> answers_;
  int reads_ = 0;
};

TEST_F(SetupWizardTest, FirstStartWithAToolWritesWithoutAskingAndKeepsTheTokenOut) {
  core::DaemonConfig config;
  config.mode = core::DaemonMode::donor;
  config.access_token = "secret-from-the-command-line";
  config.max_concurrent_tasks = 4;
  // No model was configured by the test, so the choice follows the only installed tool and lands
  // on gemini-2.5-flash.
  check(config, seams({"gemini"}, true, {}));
  EXPECT_EQ(reads_, 0);
  EXPECT_EQ(output_, "");
  EXPECT_EQ(config.donor_model, "gemini-2.5-flash");
  // The token is kept out of the file only: the running daemon still needs it, so it stays in the
  // configuration in memory.
  EXPECT_EQ(config.access_token, std::optional<std::string>("secret-from-the-command-line"));
  const auto text = test::read_file(config_path());
  // Looks for the value and then for the key, so that neither the token nor an entry that names it
  // can slip into the file.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("access_token"), std::string::npos) << text;
  EXPECT_NE(text.find("mode = \"donor\""), std::string::npos) << text;
  EXPECT_NE(text.find("donor_model = \"gemini-2.5-flash\""), std::string::npos) << text;
  EXPECT_NE(text.find("max_concurrent_tasks = 4"), std::string::npos) << text;
  struct stat info {};
  ASSERT_EQ(::stat(config_path().c_str(), &info), 0);
  // The mask leaves out the file type bits, which st_mode carries next to the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // Nothing but the file itself is left in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(product_dir())) {
    EXPECT_EQ(entry.path().filename(), "config.toml");
  }
  // Nothing was printed to the console, so this log entry is where the user learns what was
  // written.
  EXPECT_TRUE(logs_.contains(
      "INFO",
      "first run: wrote default donor config (no setup prompts). Choose which models to serve on "
      "the web; the daemon serves those whose CLI is installed."));
}

TEST_F(SetupWizardTest, NoConsoleAndNoToolStillWritesWithoutAsking) {
  core::DaemonConfig config;
  config.donor_model = "claude-opus-4-8";
  check(config, seams({}, false, {}));
  EXPECT_EQ(reads_, 0);
  // With no tool installed there is nothing to switch to, so the configured model is kept.
  EXPECT_EQ(config.donor_model, "claude-opus-4-8");
  EXPECT_TRUE(std::filesystem::exists(config_path()));
}

TEST_F(SetupWizardTest, AnExistingConfigurationIsLeftAloneWithAWarningWhenNoToolIsThere) {
  std::filesystem::create_directories(product_dir());
  test::write_file(config_path(), "max_concurrent_tasks = 7\n");
  core::DaemonConfig config;
  check(config, seams({}, true, {}));
  EXPECT_EQ(reads_, 0);
  // The whole text is compared because a rewrite would add further keys, such as donor_model.
  EXPECT_EQ(test::read_file(config_path()), "max_concurrent_tasks = 7\n");
  EXPECT_EQ(logs_.messages("WARN").size(), 1u);
}

TEST_F(SetupWizardTest, TheDialogueAsksFiveStepsAndSavesTheAnswers) {
  core::DaemonConfig config;
  config.mode = core::DaemonMode::donor;
  config.access_token = "never-stored";
  config.relay_url = "http://127.0.0.1:9";
  // The answers in order: " 2 " is trimmed and picks the second provider, "2" its second model,
  // the third line answers the missing-tool step, "15" is clamped to 10 and "500" becomes 500000
  // tokens.
  check(config, seams({}, true, {" 2 ", "2", "", "15", "500"}));
  EXPECT_EQ(reads_, 5);
  EXPECT_EQ(config.donor_model, "gemini-2.5-pro");
  EXPECT_EQ(config.max_concurrent_tasks, 10);
  EXPECT_EQ(config.weekly_token_budget, std::optional<std::uint64_t>(500000));
  const auto text = test::read_file(config_path());
  EXPECT_NE(text.find("donor_model = \"gemini-2.5-pro\""), std::string::npos) << text;
  EXPECT_NE(text.find("weekly_token_budget = 500000"), std::string::npos) << text;
  EXPECT_EQ(text.find("never-stored"), std::string::npos) << text;
  EXPECT_THAT(output_, ::testing::HasSubstr("  Zembric Donor Setup\n"));
  // The catalog function returned nothing, so the list is the built-in one, introduced by a line
  // that says so.
  EXPECT_THAT(output_,
              ::testing::HasSubstr("  (could not reach the server - showing built-in defaults)\n"
                                   "  [1] Gemini 2.5 Flash  (gemini-2.5-flash)\n"
                                   "  [2] Gemini 2.5 Pro  (gemini-2.5-pro)\n"));
  EXPECT_THAT(output_, ::testing::HasSubstr("  Checking for gemini... not found.\n"));
  // The search path is shown so that the user can see where the tool was looked for; the text
  // comes from the path_variable function above.
  EXPECT_THAT(output_, ::testing::HasSubstr("    /usr/bin:/bin\n"));
  EXPECT_THAT(output_, ::testing::HasSubstr("  Warning: gemini still not found on PATH.\n"));
  EXPECT_THAT(output_, ::testing::HasSubstr("  model          : gemini-2.5-pro\n"
                                            "  max_concurrent : 10\n"
                                            "  weekly_budget  : 500000 tokens\n"));
  EXPECT_TRUE(output_.ends_with("Starting donor daemon...\n\n"));
}

TEST_F(SetupWizardTest, EndOfInputTakesEveryDefaultAndACatalogFromTheService) {
  core::DaemonConfig config;
  // The service's catalog replaces the built-in list, so the default model is its first entry.
  check(config, seams({}, true, {}, std::vector<ModelEntry>{{"claude-new", "Claude New"}}));
  EXPECT_EQ(config.donor_model, "claude-new");
  EXPECT_EQ(config.max_concurrent_tasks, 2);
  EXPECT_EQ(config.weekly_token_budget, std::nullopt);
  EXPECT_THAT(output_, ::testing::HasSubstr("  [1] Claude New  (claude-new)\n"));
  EXPECT_THAT(output_, ::testing::HasSubstr("  weekly_budget  : unlimited\n"));
  // No budget means no key in the file. Writing 0 would be something else, as 0 is a valid budget.
  EXPECT_EQ(test::read_file(config_path()).find("weekly_token_budget"), std::string::npos);
}

TEST_F(SetupWizardTest, ACustomModelName) {
  core::DaemonConfig config;
  // The letter c makes the dialogue read one more line, the model's name. None is given here, so
  // the default model is used.
  check(config, seams({}, true, {"", "c", "", "", ""}));
  EXPECT_EQ(config.donor_model, "claude-sonnet-4-6");
  output_.clear();
  // Needed for the second run: with the file from the first one still there, the check would leave
  // it alone and ask nothing.
  std::filesystem::remove(config_path());
  // A capital C works as well, and the name is taken as typed without having to be in the list.
  check(config, seams({}, true, {"1", "C", "claude-custom", "", ""}));
  EXPECT_EQ(config.donor_model, "claude-custom");
}

TEST(FirstRunModelTest, KeepsAModelWhoseToolIsInstalled) {
  struct Case {
    std::string configured;
    std::vector<std::string> installed;
    std::string chosen;
  };
  // A configured claude model gives way to gemini-2.5-flash when gemini is installed and claude is
  // not. If both are installed, or none, the configured model stays. The last row pins that
  // gemini-2.5-pro is kept even when only claude is there.
  for (const auto& c :
       std::vector<Case>{{"claude-sonnet-4-6", {"claude"}, "claude-sonnet-4-6"},
                         {"claude-sonnet-4-6", {"claude", "gemini"}, "claude-sonnet-4-6"},
                         {"claude-sonnet-4-6", {"gemini"}, "gemini-2.5-flash"},
                         {"claude-sonnet-4-6", {}, "claude-sonnet-4-6"},
                         {"gemini-2.5-pro", {"claude", "gemini"}, "gemini-2.5-pro"},
                         {"claude-opus-4-8", {"gemini"}, "gemini-2.5-flash"},
                         {"gemini-2.5-pro", {"claude"}, "gemini-2.5-pro"}}) {
    core::DaemonConfig config;
    config.donor_model = c.configured;
    choose_first_run_model(config, c.installed);
    EXPECT_EQ(config.donor_model, c.chosen) << c.configured;
  }
}

}  // namespace
}  // namespace zembric::donor
