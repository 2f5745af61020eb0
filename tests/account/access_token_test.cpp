#include "account/access_token.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <variant>

#include "account/auth_error.hpp"
#include "account_fixture.hpp"
#include "core/device_key.hpp"
#include "support/run_process.hpp"
#include "support/run_task.hpp"
#include "util/base64.hpp"

namespace zembric::account {
namespace {

using namespace std::chrono_literals;
using test::failure_of;
using test::run_task;
using test::StandinResponse;

const util::Timestamp kNow = util::parse_rfc3339("2025-06-01T12:00:00Z");

constexpr std::string_view kRefreshBody =
    R"({"grant_type":"refresh_token","refresh_token":"refresh-0","client_id":"zembric-daemon"})";

class AccessTokenTest : public AccountServiceTest {
 protected:
  TokenAccess at_fixed_time() const {
    TokenAccess access;
    access.now = [] { return kNow; };
    return access;
  }

  void store_tokens(const core::TokenSet& tokens) { open_device_token_store()->save(tokens); }
  std::optional<core::TokenSet> stored() { return open_device_token_store()->load(); }

  // The set a test starts from: "access-0" / "refresh-0" expiring `in` from kNow.
  void store_initial(std::chrono::seconds in) {
    store_tokens(core::TokenSet("access-0", "refresh-0", kNow + in));
    account.accept_refresh_token("refresh-0");
  }
};

// One row per situation of the helper; `answer` replaces the rotating
// refresh of the stand-in when set.
struct AccessCase {
  std::string name{};
  std::optional<std::chrono::seconds> stored_expiry{};  // none: the store is empty
  std::optional<StandinResponse> answer{};
  // The token handed out, or the failure's kind and message.
  std::variant<std::string, std::pair<AuthErrorKind, std::string>> outcome{};
  std::size_t refresh_requests = 0;
  // The set in the store afterwards; none when it must be empty.
  std::optional<core::TokenSet> store_after{};
};

class AccessTokenTableTest : public AccessTokenTest,
                             public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessTokenTableTest, HandsOutRefreshesOrFailsAsTheStoreAndServiceSay) {
  const AccessCase& c = GetParam();
  if (c.stored_expiry) store_initial(*c.stored_expiry);
  if (c.answer) service.on("POST", "/oauth/token", *c.answer);

  std::optional<std::string> token;
  const auto error = failure_of([&]() -> async::Task<int> {
    token = co_await get_access_token(base_url(), at_fixed_time());
    co_return 0;
  });

  if (const auto* expected = std::get_if<std::string>(&c.outcome)) {
    EXPECT_EQ(chain_of(error), std::vector<std::string>{});
    EXPECT_EQ(token, *expected);
  } else {
    const auto& [kind, message] = std::get<1>(c.outcome);
    const AuthError* auth = find_auth_error(error);
    ASSERT_NE(auth, nullptr) << util::error_chain_text(error);
    EXPECT_EQ(auth->kind(), kind);
    EXPECT_EQ(auth->what(), message);
  }

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), c.refresh_requests);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/oauth/token");
    EXPECT_EQ(request.body, kRefreshBody);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }
  EXPECT_EQ(stored(), c.store_after);
}

const core::TokenSet kKept("access-0", "refresh-0", kNow + 10s);
const core::TokenSet kRefreshed("access-1", "refresh-1", kNow + 3600s);

INSTANTIATE_TEST_SUITE_P(
    Cases, AccessTokenTableTest,
    ::testing::Values(
        AccessCase{.name = "EmptyStoreSendsNothing",
                   .outcome = std::pair{AuthErrorKind::NotLoggedIn,
                                        "not logged in — run `zembric-daemon login`"}},
        AccessCase{.name = "ExpiryIn121sIsHandedOut",
                   .stored_expiry = 121s,
                   .outcome = "access-0",
                   .store_after = core::TokenSet("access-0", "refresh-0", kNow + 121s)},
        AccessCase{.name = "ExpiryIn120sIsRefreshed",
                   .stored_expiry = 120s,
                   .outcome = "access-1",
                   .refresh_requests = 1,
                   .store_after = kRefreshed},
        AccessCase{.name = "ExpiredIsRefreshed",
                   .stored_expiry = -3600s,
                   .outcome = "access-1",
                   .refresh_requests = 1,
                   .store_after = kRefreshed},
        AccessCase{.name = "Status400ClearsTheStore",
                   .stored_expiry = 10s,
                   .answer = StandinResponse::json(400, R"({"error":"invalid_grant"})"),
                   .outcome = std::pair{AuthErrorKind::InvalidGrant,
                                        "refresh token rejected by server — run `zembric-daemon "
                                        "login`"},
                   .refresh_requests = 1},
        AccessCase{.name = "Status401KeepsTheStore",
                   .stored_expiry = 10s,
                   .answer = StandinResponse::json(401, R"({"error":"unauthorized"})"),
                   .outcome = std::pair{AuthErrorKind::Transient,
                                        "refresh endpoint returned 401 Unauthorized"},
                   .refresh_requests = 1,
                   .store_after = kKept},
        AccessCase{.name = "Status500KeepsTheStore",
                   .stored_expiry = 10s,
                   .answer = StandinResponse::text(500, "boom"),
                   .outcome = std::pair{AuthErrorKind::Transient,
                                        "refresh endpoint returned 500 Internal Server Error"},
                   .refresh_requests = 1,
                   .store_after = kKept},
        AccessCase{
            .name = "AnswerWithoutRefreshTokenIsTransient",
            .stored_expiry = 10s,
            .answer = StandinResponse::json(200, R"({"access_token":"a","expires_in":60})"),
            .outcome = std::pair{AuthErrorKind::Transient, "Decoding token-success response"},
            .refresh_requests = 1,
            .store_after = kKept},
        AccessCase{.name = "NegativeLifetimeExpiresNow",
                   .stored_expiry = 10s,
                   .answer = StandinResponse::json(
                       200, R"({"access_token":"a2","refresh_token":"r2","expires_in":-50})"),
                   .outcome = "a2",
                   .refresh_requests = 1,
                   .store_after = core::TokenSet("a2", "r2", kNow)},
        AccessCase{
            .name = "HugeLifetimeIsCappedAtOneDay",
            .stored_expiry = 10s,
            .answer = StandinResponse::json(
                200,
                R"({"access_token":"a2","refresh_token":"r2","expires_in":9223372036854775807})"),
            .outcome = "a2",
            .refresh_requests = 1,
            .store_after = core::TokenSet("a2", "r2", kNow + 24h)}),
    [](const auto& info) { return info.param.name; });

TEST_F(AccessTokenTest, AfterARefusedRefreshTheNextCallIsNotLoggedIn) {
  store_initial(10s);
  account.accept_refresh_token("something-else");
  const auto first = failure_of([&] { return get_access_token(base_url(), at_fixed_time()); });
  ASSERT_NE(find_auth_error(first), nullptr);
  EXPECT_EQ(find_auth_error(first)->kind(), AuthErrorKind::InvalidGrant);
  EXPECT_EQ(find_auth_error(first)->debug_text(), "InvalidGrant");

  const auto second = failure_of([&] { return get_access_token(base_url(), at_fixed_time()); });
  ASSERT_NE(find_auth_error(second), nullptr);
  EXPECT_EQ(find_auth_error(second)->kind(), AuthErrorKind::NotLoggedIn);
  EXPECT_EQ(service.requests().size(), 1u);
}

// A login saved by another process while the old refresh token was being
// refused must survive: only the refused token is cleared.
TEST_F(AccessTokenTest, ARefusalDoesNotClearTokensSavedMeanwhile) {
  store_initial(10s);
  service.on("POST", "/oauth/token", [this](const test::StandinRequest&) {
    store_tokens(core::TokenSet("login-access", "login-refresh", kNow + 3600s));
    return StandinResponse::json(400, R"({"error":"invalid_grant"})");
  });
  EXPECT_EQ(run_task([&] { return get_access_token(base_url(), at_fixed_time()); }),
            "login-access");
  EXPECT_EQ(stored(), core::TokenSet("login-access", "login-refresh", kNow + 3600s));
}

TEST_F(AccessTokenTest, ForcedRefreshSendsARequestEvenForAFreshToken) {
  store_initial(3000s);
  EXPECT_EQ(run_task([&] { return force_refresh_access_token(base_url(), at_fixed_time()); }),
            "access-1");
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(stored(), kRefreshed);
}

TEST_F(AccessTokenTest, TrailingSlashesOfTheBaseAreDropped) {
  store_initial(0s);
  run_task([&] { return get_access_token(base_url() + "//", at_fixed_time()); });
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/oauth/token");
}

TEST_F(AccessTokenTest, TransientKeepsTheCarriedErrorAndItsChain) {
  store_initial(0s);
  service.on("POST", "/oauth/token", StandinResponse::json(200, "not json"));
  const auto error = failure_of([&] { return get_access_token(base_url(), at_fixed_time()); });
  const AuthError* auth = find_auth_error(error);
  ASSERT_NE(auth, nullptr);
  const auto chain = chain_of(error);
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Decoding token-success response");
  EXPECT_EQ(auth->debug_text(), "Transient(" + util::error_chain_text(auth->carried()) + ")");
  EXPECT_TRUE(auth->debug_text().starts_with("Transient(Decoding token-success response: "));
}

struct StaticCase {
  std::string name{};
  std::optional<std::chrono::seconds> stored_expiry{};
  bool refresh_refused = false;
  std::optional<std::string> static_token{};
  std::string expected{};  // the token, or the failure's message
  bool fails = false;
};

class StaticTokenTest : public AccessTokenTest, public ::testing::WithParamInterface<StaticCase> {};

TEST_P(StaticTokenTest, StaticTokenStandsInOnlyWhenNobodyIsLoggedIn) {
  const StaticCase& c = GetParam();
  if (c.stored_expiry) store_initial(*c.stored_expiry);
  if (c.refresh_refused) account.accept_refresh_token("other");
  std::string token;
  const auto error = failure_of([&]() -> async::Task<int> {
    token = co_await access_token_or_static(base_url(), c.static_token, at_fixed_time());
    co_return 0;
  });
  if (c.fails) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(chain_of(error)[0], c.expected);
  } else {
    EXPECT_EQ(chain_of(error), std::vector<std::string>{});
    EXPECT_EQ(token, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaticTokenTest,
    ::testing::Values(
        StaticCase{.name = "EmptyStoreWithStaticToken",
                   .static_token = "static-1",
                   .expected = "static-1"},
        StaticCase{.name = "EmptyStoreWithEmptyStaticToken",
                   .static_token = "",
                   .expected = "no access token available — run `zembric-daemon login`",
                   .fails = true},
        StaticCase{.name = "EmptyStoreWithoutStaticToken",
                   .expected = "no access token available — run `zembric-daemon login`",
                   .fails = true},
        StaticCase{.name = "LoggedInWinsOverStaticToken",
                   .stored_expiry = 3000s,
                   .static_token = "static-1",
                   .expected = "access-0"},
        StaticCase{.name = "RefusedRefreshIsNotHiddenByStaticToken",
                   .stored_expiry = 0s,
                   .refresh_refused = true,
                   .static_token = "static-1",
                   .expected = "refresh token rejected by server — run `zembric-daemon login`",
                   .fails = true}),
    [](const auto& info) { return info.param.name; });

TEST_F(AccessTokenTest, TheRefreshGivesUpAtItsTimeOutWhenTheServiceNeverAnswers) {
  store_initial(0s);
  service.on("POST", "/oauth/token", StandinResponse::stalled());
  TokenAccess access = at_fixed_time();
  access.refresh_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto error = failure_of([&] { return get_access_token(base_url(), access); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const AuthError* auth = find_auth_error(error);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->kind(), AuthErrorKind::Transient);
  EXPECT_EQ(chain_of(error)[0], "/oauth/token request failed");
  EXPECT_EQ(stored(), core::TokenSet("access-0", "refresh-0", kNow));
}

TEST_F(AccessTokenTest, DevicePublicKeyTextIsTheKeyInBase64url) {
  const std::string text = device_public_key_b64();
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text, util::encode_base64url(core::load_or_create_device_key().public_key));
}

// The child half of the concurrent-refresh test below: runs only when that
// test starts this program with the service address in the environment.
TEST(AccessTokenChild, DISABLED_RefreshOnce) {
  const char* base = std::getenv("ZEMBRIC_TEST_REFRESH_BASE_URL");
  ASSERT_NE(base, nullptr);
  const std::string token = run_task([&] { return get_access_token(base); });
  std::printf("TOKEN=%s\n", token.c_str());
}

// Two processes find the same expiring token at once against a service that
// rotates refresh tokens: one refreshes, the other waits for it and takes the
// new token; without serialising them the slower one would be refused and
// clear the store.
TEST_F(AccessTokenTest, TwoProcessesRefreshingAtOnceSendOneRefresh) {
  store_tokens(core::TokenSet("access-0", "refresh-0", util::now_utc() - 1s));
  account.accept_refresh_token("refresh-0");
  // Slow enough that the second process reads the expired set while the
  // first one's refresh is still in flight.
  account.set_refresh_delay(500ms);

  const std::vector<std::string> argv{std::filesystem::read_symlink("/proc/self/exe").string(),
                                      "--gtest_filter=AccessTokenChild.DISABLED_RefreshOnce",
                                      "--gtest_also_run_disabled_tests"};
  test::ProcessOptions options;
  options.env["ZEMBRIC_TEST_REFRESH_BASE_URL"] = base_url();
  std::vector<test::ProcessResult> results(2);
  std::vector<std::thread> children;
  for (auto& result : results) {
    children.emplace_back([&] { result = test::run_process(argv, options); });
  }
  for (auto& child : children) child.join();

  for (const auto& result : results) {
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("TOKEN=access-1\n"), std::string::npos) << result.out;
  }
  EXPECT_EQ(account.successful_refreshes(), 1);
  EXPECT_EQ(service.requests().size(), 1u);
  const auto after = stored();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->refresh_token, "refresh-1");
  EXPECT_EQ(after->refresh_token, account.accepted_refresh_token());
}

}  // namespace
}  // namespace zembric::account
