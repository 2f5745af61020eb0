#include "signed_in_user.hpp"

#include <gtest/gtest.h>

#include "account/access_token.hpp"
#include "async/blocking.hpp"
#include "async/task_group.hpp"
#include "daemon_processes.hpp"
#include "util/time.hpp"

namespace zembric::client {

namespace asio = async::asio;

MemberTest::MemberTest() {
  standin_.serve_user_keys(escrow_, vault_);
}

MemberTest::~MemberTest() {
  stop_user_daemons(home(), socket_path());
}

std::string MemberTest::socket_path() const {
  return (home() / "user.sock").string();
}

std::string MemberTest::daemon_log() const {
  return user_daemon_log(product_dir());
}

SignedInUserTest::SignedInUserTest() {
  standin_.account.accept_access_token("access-1");
  standin_.account.accept_refresh_token("refresh-1");
  standin_.account.accept_access_token("donor-token");
  // The saved pair has to match the tokens accepted above, and the expiry an hour ahead keeps the
  // login valid for the length of a test.
  account::open_device_token_store()->save(
      core::TokenSet("access-1", "refresh-1", util::now_utc() + std::chrono::hours(1)));
}

std::vector<std::string> SignedInUserTest::daemon_command(const std::string& command) const {
  return {ZEMBRIC_DAEMON_BINARY, "--relay-url", standin_.service.base_url(), command};
}

std::map<std::string, std::string> SignedInUserTest::user_env() const {
  return {{"HOME", home().string()},
          {"ZEMBRIC_TEST_IPC_SOCKET", socket_path()},
          {"ZEMBRIC_RELAY_URL", standin_.service.base_url()},
          {"ZEMBRIC_POLICY_PUBKEY", standin_.policy.public_key_b64()}};
}

void SignedInUserTest::serve_donor_while(const std::function<async::Task<void>()>& body) {
  async::Runtime runtime;
  runtime.block_on([&]() -> async::Task<void> {
    co_await async::with_task_group(co_await asio::this_coro::executor,
                                    [&](async::TaskGroup& group) -> async::Task<void> {
                                      group.spawn(donor_.run());
                                      // The wait blocks its thread, so it runs off the runtime
                                      // while donor_.run() connects. EXPECT is used because
                                      // ASSERT's plain return does not compile in a coroutine; the
                                      // body therefore runs even after a failed wait.
                                      EXPECT_TRUE(co_await async::run_blocking(
                                          [&] { return standin_.delegations.wait_for_donors(1); }));
                                      co_await body();
                                    });
  });
}

void SignedInUserTest::with_donor(const std::function<void()>& body) {
  serve_donor_while([&]() -> async::Task<void> { co_await async::run_blocking([&] { body(); }); });
}

}  // namespace zembric::client
