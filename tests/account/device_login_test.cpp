#include "account/device_login.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "account/auth_error.hpp"
#include "device_login_fixture.hpp"
#include "support/run_task.hpp"

namespace zembric::account {
namespace {

using namespace std::chrono_literals;
using test::DeviceGrantStandin;
using test::StandinResponse;

// Loads through the store itself, so the checks see what was persisted. The result is empty when
// no tokens were ever saved.
std::optional<core::TokenSet> stored_tokens() {
  return open_device_token_store()->load();
}

TEST_F(DeviceLoginTest, SlowDownDoublesTheWaitAndTheTokensAreStored) {
  // COMPUTERNAME has to be unset here, because it wins over HOSTNAME; otherwise the device_name in
  // the request would depend on the machine running the test.
  test::ScopedEnv computer{"COMPUTERNAME", std::nullopt};
  test::ScopedEnv host{"HOSTNAME", "build-box"};
  // One answer for each poll. Pending leaves the 1 s interval alone, and each slow_down doubles it
  // for the polls that follow: 1 to 2, then 2 to 4.
  grant.script({DeviceGrantStandin::pending(), DeviceGrantStandin::slow_down(),
                DeviceGrantStandin::slow_down(), DeviceGrantStandin::success()});

  ASSERT_EQ(failure_of_void([&] { return device_code_login(base_url(), seams()); }), nullptr);

  // The first poll also waits a full interval; the gaps between polls are
  // then 1, 2 and 4 s.
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s, 1s, 2s, 4s}));
  // The whole printed text is compared with the golden file, so any change of wording or spacing
  // has to be made in that file too.
  EXPECT_EQ(out(), test::read_file(std::filesystem::path(ZEMBRIC_TEST_DATA_DIR) /
                                   "device-login.golden.txt"));
  EXPECT_EQ(opened(),
            std::vector<std::string>{"https://zembric.example/device?user_code=WDJB-MJHT"});

  // Bodies are compared as text, which also fixes the order of the members. The single element
  // shows that authorization is requested once, however many polls follow.
  EXPECT_EQ(grant.authorize_bodies(),
            std::vector<std::string>{R"({"client_id":"zembric-daemon","scope":"daemon:tunnel )"
                                     R"(daemon:wallet daemon:status","device_name":"build-box"})"});
  const std::string poll = R"({"grant_type":"urn:ietf:params:oauth:grant-type:device_code",)"
                           R"("device_code":"dev-code-1","client_id":"zembric-daemon"})";
  // This vector constructor repeats the body four times: slowing down changes the timing but not
  // the device code or any other part of the poll.
  EXPECT_EQ(grant.poll_bodies(), std::vector<std::string>(4, poll));

  const auto tokens = stored_tokens();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->access_token, "access-login");
  EXPECT_EQ(tokens->refresh_token, "refresh-login");
  // The expiry is derived from a clock read during the login, so a lower bound is compared instead
  // of an exact instant.
  EXPECT_GT(tokens->access_expires_at, util::now_utc() + 59min);
}

TEST_F(DeviceLoginTest, OpenedBrowserReplacesTheLink) {
  browser_opens(true);
  grant.script({DeviceGrantStandin::success()});
  ASSERT_EQ(failure_of_void([&] { return device_code_login(base_url(), seams()); }), nullptr);
  // Both searches are needed: text that printed the notice and the link together would pass this
  // one alone.
  EXPECT_NE(out().find("\n(Your browser should open automatically.)\n\n"), std::string::npos)
      << out();
  EXPECT_EQ(out().find("Or follow this link directly"), std::string::npos);
}

TEST_F(DeviceLoginTest, IntervalZeroPollsEverySecondAndPendingKeepsTheInterval) {
  // The arguments are the poll interval and the lifetime of the code, in seconds. An interval of 0
  // is raised to 1 s, so the login cannot poll in a tight loop.
  grant.set_authorize_answer(
      StandinResponse::json(200, DeviceGrantStandin::authorize_body(0, 600)));
  grant.script({DeviceGrantStandin::pending(), DeviceGrantStandin::pending(),
                DeviceGrantStandin::success()});
  ASSERT_EQ(failure_of_void([&] { return device_code_login(base_url(), seams()); }), nullptr);
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s, 1s, 1s}));
}

TEST_F(DeviceLoginTest, DeadlinePassedDuringASleepStillPollsOnceMore) {
  // Polling starts at 0 with a 5 s deadline and 2 s waits: polls at 2, 4 and
  // 6 s (the last one after the deadline passed in its sleep), then expiry.
  grant.set_authorize_answer(StandinResponse::json(200, DeviceGrantStandin::authorize_body(2, 5)));
  const auto error = failure_of_void([&] { return device_code_login(base_url(), seams()); });
  // This text comes from the login's own deadline. It differs from the one for an expired_token
  // answer, so the two ways of expiring stay distinguishable.
  EXPECT_EQ(chain_of(error), std::vector<std::string>{
                                 "Device code expired before approval. Run zembric login again."});
  EXPECT_EQ(grant.poll_bodies().size(), 3u);
  EXPECT_FALSE(stored_tokens());
}

// One way for the login to fail. The name becomes the test's suffix, so it must be unique and made
// of letters and digits, as GoogleTest requires.
struct LoginFailureCase {
  std::string name;
  // None keeps the fixture's usual answer, which lets the login get as far as polling.
  std::optional<StandinResponse> authorize;
  // Served in order; left empty in rows where the login already fails at the authorize step.
  std::vector<StandinResponse> polls;
  std::vector<std::string> chain;  // leading messages of the error chain
};

// DeviceLoginTest is already a test fixture, so only the parameter interface is mixed in.
// TestWithParam would bring in a second testing::Test base.
class DeviceLoginFailureTest : public DeviceLoginTest,
                               public ::testing::WithParamInterface<LoginFailureCase> {};

TEST_P(DeviceLoginFailureTest, FailsWithItsTextAndKeepsTheOldTokens) {
  // Saved before the login starts, so the last check can show that a failed login neither clears
  // nor overwrites an existing session.
  const core::TokenSet old("access-old", "refresh-old", util::now_utc() + 1h);
  open_device_token_store()->save(old);
  if (GetParam().authorize) grant.set_authorize_answer(*GetParam().authorize);
  grant.script(GetParam().polls);
  auto login_seams = seams();
  // Long enough for the service to answer however busy the machine is.
  login_seams.request_timeout = 3s;

  const auto chain =
      chain_of(failure_of_void([&] { return device_code_login(base_url(), login_seams); }));
  // Must stop the test when it fails: the range built next would otherwise run past the end of a
  // shorter chain.
  ASSERT_GE(chain.size(), GetParam().chain.size()) << ::testing::PrintToString(chain);
  // Only the leading messages are compared. Deeper causes can carry the wording of the JSON
  // decoder or the transport, which these rows leave open.
  EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + GetParam().chain.size()),
            GetParam().chain)
      << ::testing::PrintToString(chain);
  EXPECT_EQ(stored_tokens(), old);
}

// The first two rows fail at the authorize step, the others at a poll. An error code without its
// own message is quoted with its description; with no description the text ends right after the
// colon and space. A body that is not JSON is reported as a decoding failure, not as a refusal by
// the service.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceLoginFailureTest,
    ::testing::Values(
        LoginFailureCase{"AuthorizeRefused",
                         StandinResponse::json(503, R"({"error":"busy"})"),
                         {},
                         {"/oauth/device/authorize rejected"}},
        LoginFailureCase{"AuthorizeMissingMember",
                         StandinResponse::json(200, R"({"device_code":"d","user_code":"u",)"
                                                    R"("verification_uri":"https://x",)"
                                                    R"("interval":1,"expires_in":60})"),
                         {},
                         {"Decoding device-authorize response"}},
        LoginFailureCase{
            "Denied",
            std::nullopt,
            {DeviceGrantStandin::pending(), DeviceGrantStandin::oauth_error(400, "access_denied")},
            {"Approval was denied. Exiting."}},
        LoginFailureCase{"ExpiredByService",
                         std::nullopt,
                         {DeviceGrantStandin::oauth_error(400, "expired_token")},
                         {"Device code expired. Run zembric login again."}},
        LoginFailureCase{"OtherErrorWithoutDescription",
                         std::nullopt,
                         {DeviceGrantStandin::oauth_error(401, "invalid_client")},
                         {"Token endpoint returned `invalid_client`: "}},
        LoginFailureCase{
            "OtherErrorWithDescription",
            std::nullopt,
            {StandinResponse::json(400,
                                   R"({"error":"invalid_scope","error_description":"no wallet"})")},
            {"Token endpoint returned `invalid_scope`: no wallet"}},
        LoginFailureCase{"ErrorPageFromAProxy",
                         std::nullopt,
                         {StandinResponse::text(502, "<html>Bad Gateway</html>")},
                         {"Decoding token-error response"}},
        LoginFailureCase{"UndecodableTokens",
                         std::nullopt,
                         {StandinResponse::json(200, R"({"access_token":"a"})")},
                         {"Decoding token-success response"}},
        LoginFailureCase{"PollUnanswered",
                         std::nullopt,
                         {StandinResponse::stalled()},
                         {"/oauth/device/token request failed"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceLoginTest, UnreachableServiceFailsTheAuthorisation) {
  std::string closed;
  {
    // Started only to obtain an address. It is destroyed at the end of this block, so nothing
    // listens there when the login connects.
    test::ServiceStandin gone;
    closed = gone.base_url();
  }
  const auto chain = chain_of(failure_of_void([&] { return device_code_login(closed, seams()); }));
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), "/oauth/device/authorize request failed");
  // The failure comes before there is a user code to show, so the user must not see half of the
  // instructions.
  EXPECT_TRUE(out().empty());
}

struct DeviceNameCase {
  std::string name;
  // None means the variable is unset, which is different from being set to an empty string.
  std::optional<std::string> computer;
  std::optional<std::string> host;
  std::string expected;
};

class DeviceNameTest : public ::testing::TestWithParam<DeviceNameCase> {};

TEST_P(DeviceNameTest, ComesFromTheEnvironment) {
  test::ScopedEnv computer{"COMPUTERNAME", GetParam().computer};
  test::ScopedEnv host{"HOSTNAME", GetParam().host};
  EXPECT_EQ(resolve_device_name(), GetParam().expected);
}

// COMPUTERNAME is tried first, then HOSTNAME, then a fixed name. An empty COMPUTERNAME still
// counts as set and gives an empty name, while a value that is not valid UTF-8 is passed over, so
// "bad\xff" yields "build-box".
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceNameTest,
    ::testing::Values(DeviceNameCase{"ComputerFirst", "win-box", "build-box", "win-box"},
                      DeviceNameCase{"EmptyComputerCounts", "", "build-box", ""},
                      DeviceNameCase{"HostWhenNoComputer", std::nullopt, "build-box", "build-box"},
                      DeviceNameCase{"InvalidUtf8Skipped", "bad\xff", "build-box", "build-box"},
                      DeviceNameCase{"Fallback", std::nullopt, std::nullopt, "zembric-daemon"}),
    [](const auto& info) { return info.param.name; });

class EnsureAccessTokenTest : public DeviceLoginTest {
 protected:
  std::string ensure() {
    return test::run_task([&] { return ensure_access_token(base_url(), seams()); });
  }
};

TEST_F(EnsureAccessTokenTest, StoredSessionIsUsedWithoutLogin) {
  // With an hour left the stored access token is returned as it is, and no authorize request may
  // reach the service.
  open_device_token_store()->save(core::TokenSet("access-0", "refresh-0", util::now_utc() + 1h));
  EXPECT_EQ(ensure(), "access-0");
  EXPECT_TRUE(grant.authorize_bodies().empty());
}

TEST_F(EnsureAccessTokenTest, NobodyLoggedInStartsTheDeviceLogin) {
  grant.script({DeviceGrantStandin::success()});
  EXPECT_EQ(ensure(), "access-login");
  EXPECT_EQ(grant.authorize_bodies().size(), 1u);
}

TEST_F(EnsureAccessTokenTest, RefusedSessionLogsInAgain) {
  // The token expires at this instant, which forces a refresh. The service accepts only another
  // refresh token, so the refresh is refused and a login has to follow.
  open_device_token_store()->save(core::TokenSet("access-0", "refresh-stale", util::now_utc()));
  account.accept_refresh_token("refresh-other");
  grant.script({DeviceGrantStandin::success()});
  EXPECT_EQ(ensure(), "access-login");
}

TEST_F(EnsureAccessTokenTest, TransientFailureStartsNoLogin) {
  open_device_token_store()->save(core::TokenSet("access-0", "refresh-0", util::now_utc()));
  // Replaces the token endpoint's answer. A 503 says nothing about the session itself, so the
  // error is passed on and the user is not asked to log in again.
  service.on("POST", "/oauth/token", StandinResponse::json(503, "{}"));
  const auto error = test::failure_of([&] { return ensure_access_token(base_url(), seams()); });
  // Guards the next line, which dereferences the same pointer.
  ASSERT_NE(find_auth_error(error), nullptr);
  EXPECT_EQ(find_auth_error(error)->kind(), AuthErrorKind::Transient);
  EXPECT_TRUE(grant.authorize_bodies().empty());
}

TEST_F(EnsureAccessTokenTest, FailedLoginNamesTheFirstTimeLogin) {
  grant.script({DeviceGrantStandin::oauth_error(400, "access_denied")});
  const auto chain =
      chain_of(test::failure_of([&] { return ensure_access_token(base_url(), seams()); }));
  // Nothing was stored, so the outer message speaks of a first login; the login's own message
  // stays beneath it as the cause.
  EXPECT_EQ(chain,
            (std::vector<std::string>{"interactive login", "Approval was denied. Exiting."}));
}

TEST_F(EnsureAccessTokenTest, FailedReLoginNamesTheRejectedSession) {
  // The login fails just as in the test before, but after a refused refresh, and the outer message
  // has to tell the two situations apart.
  open_device_token_store()->save(core::TokenSet("access-0", "refresh-stale", util::now_utc()));
  account.accept_refresh_token("refresh-other");
  grant.script({DeviceGrantStandin::oauth_error(400, "access_denied")});
  const auto chain =
      chain_of(test::failure_of([&] { return ensure_access_token(base_url(), seams()); }));
  EXPECT_EQ(chain, (std::vector<std::string>{"re-login after invalid_grant",
                                             "Approval was denied. Exiting."}));
}

}  // namespace
}  // namespace zembric::account
