// The fixed texts of the interactive client, as a table per text.

#include "client/user_messages.hpp"

#include <gtest/gtest.h>

#include "console/console_style.hpp"

namespace zembric::client {
namespace {

using Json = nlohmann::json;

// Codes are matched exactly, case included: "TIMEOUT" gets fixed advice and its reason is dropped,
// while "timeout" counts as unknown. An unknown code shows its reason, and with an empty reason
// the colon goes too.
TEST(DescribeTaskFailure, KnownCodesGiveAdviceOthersTheReason) {
  struct Case {
    std::string code, reason, expected;
  };
  // In the last case only the ESC and BEL bytes are removed, from code and reason alike, so
  // "\x1b[2J" is left as the harmless text "[2J".
  const std::vector<Case> cases{
      {"TIMEOUT", "ignored",
       "task failed [TIMEOUT]: The task timed out before finishing. Retry, or raise --timeout for "
       "long tasks."},
      {"HANDSHAKE_FAILED", "",
       "task failed [HANDSHAKE_FAILED]: The encrypted tunnel dropped. Check your connection and "
       "retry."},
      {"MAX_COINS_EXCEEDED", "",
       "task failed [MAX_COINS_EXCEEDED]: This task would cost more than your coin cap. Raise "
       "--max-coins and retry."},
      {"timeout", "", "task failed [timeout]"},
      {"WEIRD", "donor sneezed", "task failed [WEIRD]: donor sneezed"},
      // Service text cannot steer the terminal.
      {"WEIRD\x1b[2J", "bad\x1b]0;title\x07 news", "task failed [WEIRD[2J]: bad]0;title news"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_task_failure(c.code, c.reason), c.expected);
}

// Pins the order of the checks: a message holding both 401 and 402 gives the coins text, and the
// raw message is shown only when neither advice applies.
TEST(DescribeSubmissionError, CoinsBeforeSessionBeforeTheMessage) {
  const std::string coins =
      "Not enough coins for this task. Top up your wallet on the Zembric dashboard, or lower the "
      "cap with --max-coins.";
  const std::string session = "Your session has expired. Run: zembric login";
  // The ports are chosen to contain status digits: 40153 holds "401" and 34020 holds "402". A
  // plain substring search would misread both, yet a separate 401 after such an address must still
  // be recognised.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"HTTP 402 Payment Required", coins},
      {"INSUFFICIENT funds", coins},
      {"401 and 402", coins},
      {"daemon could not obtain a valid access token (x) — run `zembric login`", session},
      {"Unauthorized", session},
      {"service unavailable", "task submission failed: service unavailable"},
      // The address a call failed on is not a status code.
      {"POST http://127.0.0.1:40153/x: connection refused",
       "task submission failed: POST http://127.0.0.1:40153/x: connection refused"},
      {"POST http://127.0.0.1:34020/x: connection refused",
       "task submission failed: POST http://127.0.0.1:34020/x: connection refused"},
      {"POST http://127.0.0.1:34020/x: 401", session},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(describe_submission_error(message), expected) << message;
  }
}

// The refund is budget minus charge, 100 - 40 = 60 in the first case, and is left out when it is
// zero. A saving of zero adds no line, and a reference price of zero drops only the bracketed
// part.
TEST(SessionSettlement, FiguresAreCheckedAndWellTyped) {
  struct Case {
    Json settlement;
    std::vector<std::string> lines;
  };
  // INT64_MAX minus -5 does not fit in 64 signed bits, and 18446744073709551615 is above
  // INT64_MAX. A figure that cannot be used is skipped by itself, so the other lines can still
  // appear.
  const std::vector<Case> cases{
      {Json{{"actual_coins_charged", 40}, {"session_coin_budget", 100}, {"saved_percent", 0}},
       {"Session settled: 40 coins charged, 60 refunded"}},
      {Json{{"actual_coins_charged", 40}, {"session_coin_budget", 40}},
       {"Session settled: 40 coins charged"}},
      {Json{{"actual_coins_charged", 40}, {"saved_percent", 42}, {"market_reference_coins", 300}},
       {"Session settled: 40 coins charged",
        "saved 42% vs direct API (direct API price: about 300 coins)"}},
      {Json{{"saved_percent", 42}, {"market_reference_coins", 0}}, {"saved 42% vs direct API"}},
      // A huge budget beside a negative charge would wrap: no refund part.
      {Json{{"actual_coins_charged", -5}, {"session_coin_budget", INT64_MAX}},
       {"Session settled: -5 coins charged"}},
      // Beyond the signed range, fractional or text: absent.
      {Json{{"actual_coins_charged", 18446744073709551615ULL}}, {}},
      {Json{{"actual_coins_charged", 4.5}, {"saved_percent", "12"}}, {}},
      {Json(nullptr), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_settlement_lines(c.settlement), c.lines) << c.settlement.dump();
  }
}

TEST(ChatBanner, IsSeventyOneColumnsAndNamesThePlatformsChoice) {
  const auto lines = chat_banner_lines("PLATFORM_CHOICE", 500, true);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines.back(), "");
  // Covers indices 1 to 7, leaving out the empty first and last lines. Width is measured in
  // visible columns because the box characters take several bytes each.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(console::visible_width(lines[i]), 71u) << lines[i];
  }
  // The text up to the closing bracket is 54 columns wide; 16 spaces and the right border bring it
  // to 71.
  EXPECT_EQ(lines[2],
            "│  model  platform's choice (cheapest available donor)" + std::string(16, ' ') + "│");
  EXPECT_NE(lines[3].find("500 coins/turn"), std::string::npos);
  EXPECT_NE(lines[4].find("one escrow, settled on /exit"), std::string::npos);
  // The lower-case spelling is not the special value, so it is printed like an ordinary model
  // name.
  const auto lower = chat_banner_lines("platform_choice", 500, false);
  EXPECT_NE(lower[2].find("platform_choice"), std::string::npos);
  EXPECT_NE(lower[4].find("per-turn (each message billed on its own)"), std::string::npos);
}

TEST(ChatHelp, CommandColumnIsFourteenWide) {
  const auto lines = chat_help_lines();
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "Commands");
  EXPECT_EQ(lines[1], "  /help           show this help (alias: /?)");
  EXPECT_EQ(lines[8],
            "  /exit           end the session and settle (aliases: /quit, exit, quit, "
            "Ctrl-D)");
  EXPECT_EQ(lines[12], "    /allow read <path>    grant read access only");
  EXPECT_EQ(lines[16],
            "(The folder you launched chat from is allowed automatically, unless it is your");
  EXPECT_EQ(lines[17], "home folder or a folder above it: share folders there with /allow add.)");
  EXPECT_EQ(supported_models_lines()[2], "  claude-sonnet-4-6  balanced (default)");
}

}  // namespace
}  // namespace zembric::client
