// The account commands as whole processes against the service stand-in:
// login (device grant approved after one poll), enrolment, wallet, logout.

#include <gtest/gtest.h>

#include "support/account_standin.hpp"
#include "support/device_grant_standin.hpp"
#include "support/run_process.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"

namespace zembric::daemon {
namespace {

// Each command is a process of its own, so whatever login leaves for wallet and logout has to
// outlast the process that wrote it.
class AccountCommandsProcessTest : public test::TempHomeTest {
 protected:
  // Must stay declared before account and grant: members are initialised in declaration order, and
  // both take this object in their initialisers.
  test::ServiceStandin service;
  test::AccountStandin account{service};
  test::DeviceGrantStandin grant{service};

  test::ProcessResult daemon(std::vector<std::string> args) {
    args.insert(args.begin(), {ZEMBRIC_DAEMON_BINARY, "--relay-url", service.base_url()});
    // HOME is the fixture's directory, so successive runs share the files kept there.
    return test::run_process(args, {.input = {},
                                    .env = {{"HOME", home().string()},
                                            {"ZEMBRIC_LOG", "error"},
                                            {"ZEMBRIC_LOG_FILTER", std::nullopt},
                                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                            {"DISPLAY", std::nullopt},
                                            {"WAYLAND_DISPLAY", std::nullopt},
                                            {"NO_PROXY", "127.0.0.1,localhost"},
                                            {"no_proxy", "127.0.0.1,localhost"}}});
  }
};

TEST_F(AccountCommandsProcessTest, LoginEnrolsAndTheWalletUsesTheStoredToken) {
  // An interval of 0 keeps the poll from slowing the test down.
  grant.set_authorize_answer(test::StandinResponse::json(
      200, test::DeviceGrantStandin::authorize_body(/*interval=*/0, /*expires_in=*/600)));
  grant.script({test::DeviceGrantStandin::success()});
  account.set_wallet(R"({"coinBalance":42,"pendingEscrow":8})");

  const auto login = daemon({"login"});
  // Ends the test on failure, as the steps below need a login that worked.
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_NE(login.out.find("Device registered (id: "), std::string::npos) << login.out;

  const auto wallet = daemon({"wallet", "balance"});
  EXPECT_EQ(wallet.status, 0) << wallet.err;
  EXPECT_EQ(wallet.out, "Balance: 42 coins\nEscrow held: 8 coins\n");

  const auto logout = daemon({"logout"});
  EXPECT_EQ(logout.status, 0) << logout.err;
  // Repeats the command that succeeded before logout, so its failure shows that logout took the
  // access away.
  const auto after = daemon({"wallet", "balance"});
  EXPECT_EQ(after.status, 1);
  EXPECT_TRUE(after.err.starts_with("Error: ")) << after.err;
}

}  // namespace
}  // namespace zembric::daemon
