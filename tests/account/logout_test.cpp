/*
 * Checks that logging out removes the local tokens whether or not the service confirms the
 * revocation, and that the message claims no more than what happened. Tests that need a session
 * call store_session() first, then logout(), which runs the command with recorded output and hands
 * back its error, or null on success. The outcome is read from the token store, the revoke
 * requests and the two output streams.
 */
#include "account/logout.hpp"

#include <gtest/gtest.h>

#include "device_login_fixture.hpp"

namespace zembric::account {
namespace {

using namespace std::chrono_literals;
using test::StandinResponse;

class LogoutTest : public DeviceLoginTest {
 protected:
  LogoutSeams logout_seams() {
    LogoutSeams logout;
    logout.print = seams().print;
    print_errors_to_recorder(logout.warn);
    // Long enough for the service to answer however busy the machine is.
    logout.revoke_timeout = 3s;
    return logout;
  }
  // Takes the address as an argument, since one case has to aim at a service that is no longer
  // there.
  std::exception_ptr logout(std::string url) {
    return failure_of_void([&] { return run_logout(url, logout_seams()); });
  }
  void store_session() {
    // Expiry is an hour ahead, so the stored access token is still current when the logout runs.
    open_device_token_store()->save(core::TokenSet("access-0", "refresh-0", util::now_utc() + 1h));
  }
};

TEST_F(LogoutTest, NothingStoredSendsNoRequest) {
  EXPECT_EQ(logout(base_url()), nullptr);
  EXPECT_EQ(out(), "Already logged out — nothing to do.\n");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(LogoutTest, ConfirmedRevocationClearsAndSaysSo) {
  store_session();
  EXPECT_EQ(logout(base_url()), nullptr);
  // The exact body shows that the refresh token is the one revoked, not the access token.
  EXPECT_EQ(grant.revoke_bodies(),
            std::vector<std::string>{R"({"token":"refresh-0","token_type_hint":"refresh_token"})"});
  ASSERT_EQ(service.requests().size(), 1u);
  // The token in the body is all the request carries; no bearer header goes with it.
  EXPECT_FALSE(service.requests()[0].header("Authorization"));
  EXPECT_EQ(out(), "✓ Logged out. Local tokens cleared and remote session revoked.\n");
  EXPECT_TRUE(err().empty());
  EXPECT_FALSE(open_device_token_store()->load());
}

struct RevokeFailureCase {
  std::string name;
  std::optional<StandinResponse> answer;  // none: the service is gone
  std::string warning_part;
};

class LogoutRevokeFailureTest : public LogoutTest,
                                public ::testing::WithParamInterface<RevokeFailureCase> {};

// The tokens go whatever the service says, but the user is not told that the
// remote session ended when it may still be alive.
TEST_P(LogoutRevokeFailureTest, ClearsTokensWithoutClaimingRevocation) {
  store_session();
  std::string url = base_url();
  std::optional<test::ServiceStandin> gone;
  if (GetParam().answer) {
    grant.set_revoke_answer(*GetParam().answer);
  } else {
    // Starting a second service and stopping it at once yields a well-formed address where it no
    // longer listens. The address has to be copied before the reset.
    gone.emplace();
    url = gone->base_url();
    gone.reset();
  }
  EXPECT_EQ(logout(url), nullptr);
  EXPECT_FALSE(open_device_token_store()->load());
  EXPECT_EQ(out(), "✓ Logged out. Local tokens cleared.\n");
  EXPECT_TRUE(err().starts_with("Warning: could not revoke the session on the server: ")) << err();
  EXPECT_NE(err().find(GetParam().warning_part), std::string::npos) << err();
  // A warning may quote the failure but must not leak the token it failed to revoke.
  EXPECT_EQ(err().find("refresh-0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogoutRevokeFailureTest,
    ::testing::Values(RevokeFailureCase{"Refused", StandinResponse::json(500, "{}"),
                                        "answered 500"},
                      RevokeFailureCase{"Stalled", StandinResponse::stalled(), ""},
                      RevokeFailureCase{"Unreachable", std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(LogoutTest, UnreadableStoreFailsWithItsContext) {
  store_session();
  // A store sealed with another device key cannot be read.
  std::filesystem::remove(product_dir() / "device.key");
  const auto chain = chain_of(logout(base_url()));
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), "Reading local tokens");
  // The store is read before anything is sent, so a failed read means no revocation was tried.
  EXPECT_TRUE(grant.revoke_bodies().empty());
}

}  // namespace
}  // namespace zembric::account
