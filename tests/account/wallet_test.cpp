/*
 * Checks the text shown for a wallet balance and a ledger page, and the calls that fetch them. The
 * first tests feed JSON or ready-made pages straight to the formatters, without a service. The
 * later ones run wallet_command_text with a stored login against scripted answers, and check the
 * requests sent and the leading messages of each failure chain.
 */
#include "account/wallet.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "console/console_text.hpp"
#include "json/io.hpp"
#include "support/run_task.hpp"

namespace zembric::account {
namespace {

using namespace std::chrono_literals;
using test::failure_of;
using test::run_task;
using test::StandinResponse;

struct BalanceCase {
  std::string name;
  std::string answer;
  std::string text;
};

class BalanceTextTest : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(BalanceTextTest, ShowsEscrowOnlyWhenCoinsAreHeld) {
  EXPECT_EQ(format_wallet_balance(json::read_text<WalletSnapshot>(GetParam().answer)),
            GetParam().text);
}

// The escrow line appears only for an amount above zero: a missing member, null, 0 and -3 all
// leave it out. A negative balance is printed as it is, and the unknown member "x" is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, BalanceTextTest,
    ::testing::Values(
        BalanceCase{"NoEscrowMember", R"({"coinBalance":120})", "Balance: 120 coins\n"},
        BalanceCase{"ZeroEscrow", R"({"coinBalance":120,"pendingEscrow":0})",
                    "Balance: 120 coins\n"},
        BalanceCase{"NullEscrow", R"({"coinBalance":120,"pendingEscrow":null})",
                    "Balance: 120 coins\n"},
        BalanceCase{"NegativeEscrow", R"({"coinBalance":120,"pendingEscrow":-3})",
                    "Balance: 120 coins\n"},
        BalanceCase{"NegativeBalanceWithEscrow", R"({"coinBalance":-5,"pendingEscrow":30,"x":1})",
                    "Balance: -5 coins\nEscrow held: 30 coins\n"}),
    [](const auto& info) { return info.param.name; });

TEST(LedgerText, IsAFixedWidthTable) {
  const LedgerPage page = json::read_text<LedgerPage>(R"({"content":[
    {"amount":25,"txType":"EARN","description":"task 1","createdAt":"2025-06-01T12:00:00Z"},
    {"amount":0,"txType":"ADJUST","createdAt":"2025-06-01T12:00:01Z"},
    {"amount":-7,"txType":"SPEND_LONG_TYPE","description":null,"createdAt":"2025-06-01T12:00:02.123456789+02:00"}
  ],"totalPages":1})");
  // The time is padded to 26 characters plus two spaces, the type to 10, and the amount is
  // right-aligned in the next 10. Longer values are not cut but push the rest along: the
  // 35-character time moves its row by 9 and SPEND_LONG_TYPE, with 15, by another 5. Zero gets a
  // plus sign, and a missing or null description becomes "-".
  const std::string expected =
      "When                        Type          Amount  description\n" + std::string(70, '-') +
      "\n"
      "2025-06-01T12:00:00Z        EARN             +25  task 1\n"
      "2025-06-01T12:00:01Z        ADJUST            +0  -\n"
      "2025-06-01T12:00:02.123456789+02:00  SPEND_LONG_TYPE        -7  -\n";
  EXPECT_EQ(format_ledger_page(page), expected);
  // A page without entries gives one sentence, with no heading or ruler.
  EXPECT_EQ(format_ledger_page(LedgerPage{}), "No ledger entries on this page.\n");
}

TEST(LedgerText, ServiceTextCannotSteerTheTerminal) {
  // The description literal is split after \x9b because a hex escape takes in every hex digit that
  // follows, so "31" would become part of it. The bytes c2 9b are one control character in UTF-8
  // and are dropped, whereas the lone ff is invalid UTF-8 and turns into the replacement character
  // ef bf bd.
  const LedgerPage page{{LedgerEntry{.amount = 1,
                                     .txType = "EA\x1b[2JRN",
                                     .description = "a\x1b]0;title\x07 b\tc\xc2\x9b"
                                                    "31m\xff",
                                     .createdAt = "now\r"}}};
  const std::string text = format_ledger_page(page);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("a]0;title b\tc31m\xef\xbf\xbd\n"), std::string::npos) << text;
  // Newlines pass through this function, while the delete character 7f is removed.
  EXPECT_EQ(console::strip_terminal_controls("line\nnext\x7f"), "line\nnext");
}

class WalletCallTest : public AccountServiceTest {
 protected:
  void SetUp() override {
    open_device_token_store()->save(core::TokenSet("access-0", "refresh-0", util::now_utc() + 1h));
  }
  core::DaemonConfig config() const {
    core::DaemonConfig config;
    // The extra slash must not reach the request: the targets below start with a single one.
    config.relay_url = base_url() + "/";
    return config;
  }
};

TEST_F(WalletCallTest, BalanceAndLedgerAskTheServiceWithTheToken) {
  account.set_wallet(R"({"coinBalance":42,"pendingEscrow":8})");
  account.set_ledger(R"({"content":[]})");
  EXPECT_EQ(run_task([&] { return wallet_command_text({WalletCommand::Balance{}}, config()); }),
            "Balance: 42 coins\nEscrow held: 8 coins\n");
  EXPECT_EQ(run_task([&] { return wallet_command_text({WalletCommand::Ledger{}}, config()); }),
            "No ledger entries on this page.\n");
  // The text is ignored here, as this call matters only for the page and size in its recorded
  // target.
  run_task(
      [&] { return wallet_command_text({WalletCommand::Ledger{.page = 3, .size = 5}}, config()); });
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/wallet");
  // Comes from a Ledger command with no fields set, so this pins the defaults of page 0 and 30
  // entries.
  EXPECT_EQ(requests[1].target, "/wallet/ledger?page=0&size=30");
  EXPECT_EQ(requests[2].target, "/wallet/ledger?page=3&size=5");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), "Bearer access-0");
  }
}

struct WalletFailure {
  std::string name{};
  WalletCommand command{};
  std::optional<StandinResponse> answer{};  // none: the helper finds nobody logged in
  std::vector<std::string> chain{};         // the first messages of the chain
};

class WalletFailureTest : public WalletCallTest,
                          public ::testing::WithParamInterface<WalletFailure> {};

TEST_P(WalletFailureTest, FailuresNameTheCall) {
  const WalletFailure& c = GetParam();
  // The answer is scripted for both paths, so a case can use either command without naming its
  // path.
  if (c.answer) {
    service.on("GET", "/wallet", *c.answer);
    service.on("GET", "/wallet/ledger", *c.answer);
  } else {
    open_device_token_store()->clear();
  }
  // A short total time-out, so the stalled service fails the call quickly,
  // yet long enough for the others to answer however busy the machine is.
  const auto started = std::chrono::steady_clock::now();
  const auto error = failure_of([&] {
    return wallet_command_text(c.command, config(), {}, http::ClientOptions{.timeout = 3s});
  });
  // The bound is well above the 3 second time-out, which leaves room for a slow machine but still
  // catches a stalled call that is not cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  auto chain = chain_of(error);
  ASSERT_GE(chain.size(), c.chain.size()) << util::error_chain_text(error);
  // Cuts the chain to the messages a case lists, so deeper causes are not compared. The size check
  // above keeps resize from padding a short chain with empty strings.
  chain.resize(c.chain.size());
  EXPECT_EQ(chain, c.chain);
}

// For a refused call the outer message names the plain path, and the one below adds the query and
// status. A body that is valid JSON but lacks the required member is reported as malformed too.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalletFailureTest,
    ::testing::Values(
        WalletFailure{"NotLoggedIn",
                      {WalletCommand::Balance{}},
                      std::nullopt,
                      {"unable to obtain a fresh access token; run `zembric login` first",
                       "not logged in — run `zembric-daemon login`"}},
        WalletFailure{"BalanceRefused",
                      {WalletCommand::Balance{}},
                      StandinResponse::text(503, "secret detail"),
                      {"GET /wallet rejected", "GET /wallet answered 503 Service Unavailable"}},
        WalletFailure{"BalanceWithoutCoinBalance",
                      {WalletCommand::Balance{}},
                      StandinResponse::json(200, R"({"pendingEscrow":1})"),
                      {"GET /wallet returned malformed JSON"}},
        WalletFailure{"LedgerRefused",
                      {WalletCommand::Ledger{}},
                      StandinResponse::text(403, "no"),
                      {"GET /wallet/ledger rejected",
                       "GET /wallet/ledger?page=0&size=30 answered 403 Forbidden"}},
        WalletFailure{"LedgerWithoutContent",
                      {WalletCommand::Ledger{}},
                      StandinResponse::json(200, R"({"items":[]})"),
                      {"GET /wallet/ledger returned malformed JSON"}},
        WalletFailure{"LedgerStalls",
                      {WalletCommand::Ledger{}},
                      StandinResponse::stalled(),
                      {"GET /wallet/ledger request failed"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zembric::account
