/*
 * Runs the login and enrol commands against a scripted grant and service, then checks what a
 * broken step leaves behind. In run_login a failed device login ends the command, while trouble
 * with the token, device key, enrolment or vault offer is reported and the command still succeeds.
 * In run_enrol the same kind of trouble is an error that carries a context for its step. The
 * command tests script the grant and adjust the hooks from command_seams() before the run, then
 * read the recorded output, the enrolments and the shared offer counter.
 */
#include "account/login_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "console/console_style.hpp"
#include "device_login_fixture.hpp"
#include "support/temp_home.hpp"

namespace zembric::account {
namespace {

using test::DeviceGrantStandin;
using test::StandinResponse;

class LoginCommandTest : public DeviceLoginTest {
 protected:
  // Builds a fresh set of hooks per call, so a test may replace one without touching another run.
  // The offer counter is the exception: hooks from one fixture add to the same offers_.
  LoginCommandSeams command_seams() {
    LoginCommandSeams command;
    command.login = seams();
    print_errors_to_recorder(command.warn);
    // An empty optional means no keys are cached, the state in which run_login goes on to offer
    // the vault.
    command.load_cached_user_keys = [] { return std::optional<core::X25519KeyPair>(); };
    // The lambda takes its own shared_ptr rather than `this`, so the counter stays alive for as
    // long as the hook does.
    auto offers = offers_;
    command.offer_vault = [offers](std::string) -> async::Task<void> {
      ++*offers;
      co_return;
    };
    return command;
  }
  std::shared_ptr<int> offers_ = std::make_shared<int>(0);
};

// Gives the exact error-stream text of the welcome: a blank line, the banner rows, and a blank
// line after them.
std::string welcome_text() {
  std::string text = "\n";
  for (const auto& line : login_welcome_lines()) text += line + "\n";
  return text + "\n";
}

TEST_F(LoginCommandTest, RegistersTheDeviceOffersTheVaultAndWelcomes) {
  grant.script({DeviceGrantStandin::success()});
  // Success must be asserted before the checks below, and the count before index 0 is read.
  ASSERT_EQ(failure_of_void([&] { return run_login(base_url(), command_seams()); }), nullptr);
  ASSERT_EQ(account.enrolments().size(), 1u);
  EXPECT_TRUE(account.enrolments()[0].proof_valid);
  // Matching both lines as one string also proves that nothing is printed between them. The match
  // stops before the id, which the test does not know.
  EXPECT_NE(out().find("  Tokens stored in: encrypted-file\n✓ Device registered (id: "),
            std::string::npos)
      << out();
  EXPECT_EQ(*offers_, 1);
  // Comparing the whole stream, not a part of it, shows that a smooth login prints no warning.
  EXPECT_EQ(err(), welcome_text());
}

TEST_F(LoginCommandTest, FailedDeviceLoginEndsTheCommand) {
  grant.script({DeviceGrantStandin::oauth_error(400, "access_denied")});
  const auto chain =
      chain_of(failure_of_void([&] { return run_login(base_url(), command_seams()); }));
  // The chain has a single entry, so the user sees the denial without an outer context around it.
  EXPECT_EQ(chain, std::vector<std::string>{"Approval was denied. Exiting."});
  EXPECT_TRUE(account.enrolments().empty());
  EXPECT_EQ(*offers_, 0);
  EXPECT_TRUE(err().empty());
}

TEST_F(LoginCommandTest, RefusedEnrolmentIsAWarning) {
  grant.script({DeviceGrantStandin::success()});
  service.on("POST", "/api/daemon/enrol", StandinResponse::text(409, "already enrolled"));
  ASSERT_EQ(failure_of_void([&] { return run_login(base_url(), command_seams()); }), nullptr);
  EXPECT_TRUE(err().starts_with("Warning: device registration failed: enrolment failed (HTTP 409"))
      << err();
  // The first newline after "needed." ends the hint, and the second is the blank line that opens
  // the welcome text. The two checks on this stream therefore overlap by one character.
  EXPECT_NE(err().find(".\nRun `zembric donor enrol` manually if needed.\n\n"), std::string::npos);
  EXPECT_EQ(*offers_, 1);
  EXPECT_TRUE(err().ends_with(welcome_text()));
}

TEST_F(LoginCommandTest, UnreadableDeviceKeySkipsEnrolment) {
  grant.script({DeviceGrantStandin::success()});
  auto command = command_seams();
  // Throwing here stops the run between a good login and the enrolment request, so the warning
  // must name the key and not the service.
  command.load_device_key = []() -> core::DeviceKeyPair {
    throw util::Error("reading device key file");
  };
  ASSERT_EQ(failure_of_void([&] { return run_login(base_url(), command); }), nullptr);
  EXPECT_TRUE(
      err().starts_with("Warning: could not load device key: reading device key file.\n"
                        "Run `zembric donor enrol` manually if needed.\n"))
      << err();
  EXPECT_TRUE(account.enrolments().empty());
  EXPECT_EQ(*offers_, 1);
}

TEST_F(LoginCommandTest, TokenFailureAfterLoginSkipsToTheVault) {
  // The service hands out tokens that are already due for a refresh, and
  // refuses the refresh.
  grant.script(
      {StandinResponse::json(200, R"({"access_token":"a","refresh_token":"r","expires_in":0})")});
  service.on("POST", "/oauth/token", StandinResponse::json(503, "{}"));
  ASSERT_EQ(failure_of_void([&] { return run_login(base_url(), command_seams()); }), nullptr);
  EXPECT_TRUE(err().starts_with("Warning: could not fetch access token after login: ")) << err();
  // Without an access token there is nothing to enrol with, yet the vault is still offered.
  EXPECT_TRUE(account.enrolments().empty());
  EXPECT_EQ(*offers_, 1);
}

TEST_F(LoginCommandTest, CachedKeysMeanNoVaultOffer) {
  grant.script({DeviceGrantStandin::success()});
  auto command = command_seams();
  command.load_cached_user_keys = [] {
    return std::optional<core::X25519KeyPair>(core::X25519KeyPair{});
  };
  ASSERT_EQ(failure_of_void([&] { return run_login(base_url(), command); }), nullptr);
  EXPECT_EQ(*offers_, 0);
  // "Skipped" belongs to the message for a failed offer, so it must not appear when no offer was
  // due.
  EXPECT_EQ(out().find("Skipped"), std::string::npos);
}

TEST_F(LoginCommandTest, FailedVaultOfferIsReportedOnStandardOutput) {
  grant.script({DeviceGrantStandin::success()});
  auto command = command_seams();
  command.offer_vault = [](std::string) -> async::Task<void> {
    throw util::Error("vault service down");
    // Never reached, but its presence makes the lambda a coroutine. Without it the error would be
    // thrown by the call itself instead of coming out of the awaited task.
    co_return;
  };
  ASSERT_EQ(failure_of_void([&] { return run_login(base_url(), command); }), nullptr);
  // The welcome goes to the error stream, so these two lines can be the last on standard output.
  EXPECT_TRUE(
      out().ends_with("(Skipped encryption-vault setup: vault service down)\n"
                      "You can set it up anytime with: zembric vault setup\n"))
      << out();
}

TEST_F(LoginCommandTest, EnrolLogsInFirstWhenNobodyIs) {
  grant.script({DeviceGrantStandin::success()});
  ASSERT_EQ(failure_of_void([&] { return run_enrol(base_url(), command_seams()); }), nullptr);
  ASSERT_EQ(account.enrolments().size(), 1u);
  EXPECT_TRUE(out().ends_with(").\n")) << out();
  const auto line = out().rfind("Device registered (id: ");
  ASSERT_NE(line, std::string::npos) << out();
  // The fixed text is 26 characters, so the tail must be 26 + 36 = 62 long, which leaves exactly
  // 36 for the id.
  EXPECT_EQ(out().size() - line, std::string("Device registered (id: ).\n").size() + 36);
  // Unlike run_login, run_enrol prints no welcome, even when it had to log in first.
  EXPECT_TRUE(err().empty());
}

struct EnrolFailureCase {
  std::string name;
  // Runs before the command and may change the grant's script, the service's routes or the hooks
  // of this one run.
  std::function<void(DeviceGrantStandin&, test::ServiceStandin&, LoginCommandSeams&)> arrange;
  std::string context;
};

class EnrolFailureTest : public LoginCommandTest,
                         public ::testing::WithParamInterface<EnrolFailureCase> {};

TEST_P(EnrolFailureTest, EachStepHasItsContext) {
  auto command = command_seams();
  GetParam().arrange(grant, service, command);
  const auto chain = chain_of(failure_of_void([&] { return run_enrol(base_url(), command); }));
  // At least two entries are needed: the context must wrap the cause, not replace it.
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain.front(), GetParam().context);
}

// The cases follow the order of the steps. The later two script a successful login first, so the
// failure can come from no earlier step than their own.
INSTANTIATE_TEST_SUITE_P(
    Steps, EnrolFailureTest,
    ::testing::Values(
        EnrolFailureCase{"LoginFails",
                         [](DeviceGrantStandin& grant, test::ServiceStandin&, LoginCommandSeams&) {
                           grant.script({DeviceGrantStandin::oauth_error(400, "access_denied")});
                         },
                         "login required before enrolment"},
        EnrolFailureCase{
            "DeviceKeyFails",
            [](DeviceGrantStandin& grant, test::ServiceStandin&, LoginCommandSeams& command) {
              grant.script({DeviceGrantStandin::success()});
              command.load_device_key = []() -> core::DeviceKeyPair {
                throw util::Error("device key file corrupt");
              };
            },
            "loading device key pair"},
        EnrolFailureCase{
            "ServiceRefuses",
            [](DeviceGrantStandin& grant, test::ServiceStandin& service, LoginCommandSeams&) {
              grant.script({DeviceGrantStandin::success()});
              service.on("POST", "/api/daemon/enrol", StandinResponse::text(500, "down"));
            },
            "device enrolment failed"}),
    [](const auto& info) { return info.param.name; });

TEST(LoginWelcome, BannerLayout) {
  // The widest row (24 + 2 + 34 columns, plus the two leading spaces) sets
  // the inner width of 62.
  const std::vector<std::string> expected{
      "╭─ Welcome to Zembric ─────────────────────────────────────────╮",
      "│  You're logged in. Three commands cover everything:          │",
      "│                                                              │",
      "│  zembric \"your prompt\"     run a one-shot task               │",
      "│  zembric chat              interactive session (/help inside)│",
      "│  zembric donor             share your AI plan and earn coins │",
      "╰──────────────────────────────────────────────────────────────╯"};
  // The donor row shows the padding: its text is 33 columns against the widest 34, so one space
  // precedes the border. Border characters take several bytes in UTF-8 but one column, so a row's
  // size() is not its width.
  EXPECT_EQ(login_welcome_lines(), expected);
}

}  // namespace
}  // namespace zembric::account
