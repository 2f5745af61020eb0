// A service that accepts connections but never answers must not hang a
// command or a daemon: every account call fails within its time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "account/access_token.hpp"
#include "account/enrolment.hpp"
#include "account/vault_client.hpp"
#include "account/wallet.hpp"
#include "account_fixture.hpp"
#include "http/errors.hpp"
#include "support/run_task.hpp"

namespace zembric::account {
namespace {

using namespace std::chrono_literals;
using test::failure_of;
using test::StandinResponse;

// Long enough for the request to reach the service first however busy the
// machine is, and far below the 30 s a call has when nothing sets one.
constexpr auto kTimeout = 3s;
// The calls that work on one delegation use this id; it fills the variable part of their paths.
const util::Uuid kDelegation = util::Uuid::parse("5c9b4f0e-7a1d-4e8b-9c2f-0123456789ab");

struct StalledCall {
  std::string name;
  // Takes the address when the test runs, because the service does not exist yet when the cases
  // are registered. The result is dropped, as what matters is how the call fails.
  std::function<async::Task<void>(const std::string& base_url)> call;
};

// A fixed token keeps the session from asking for one over the network, so the time measured
// belongs to the call under test. The time-out is set on the session's client, which is how the
// calls below get it without an argument of their own.
ServiceSession short_session(const std::string& base_url) {
  return ServiceSession(base_url, fixed_token("t"),
                        SessionOptions{.client = http::ClientOptions{.timeout = kTimeout}});
}

class StalledServiceTest : public AccountServiceTest,
                           public ::testing::WithParamInterface<StalledCall> {};

TEST_P(StalledServiceTest, FailsWithinItsTimeOut) {
  // Stalling both methods on each path spares a case from saying which one it uses. A call to a
  // new path needs its pattern added here, or it will not meet a stalled answer.
  for (const char* method : {"GET", "POST"}) {
    for (const char* pattern :
         {"/oauth/token", "/api/daemon/enrol", "/api/donor/enrol", "/api/donor/settings", "/wallet",
          "/wallet/ledger", "/me/key-vault", "/escrow/public-key", "/admin/escrow-key",
          "/admin/escrow-key/blob", "/admin/disputes/*/escrow-result",
          "/delegations/*/durable-result"}) {
      service.on(method, pattern, StandinResponse::stalled());
    }
  }
  // The token expired a second ago, so get_access_token has to go to the service for a new one.
  // With a token still current, the Refresh case could finish without a request and prove nothing.
  open_device_token_store()->save(core::TokenSet("a", "r", util::now_utc() - 1s));

  // A steady clock is not moved by changes to the system time, which could otherwise upset the two
  // bounds below.
  const auto started = std::chrono::steady_clock::now();
  const auto error = failure_of([&]() -> async::Task<int> {
    // The string from base_url() and the function both outlive the co_await, so the reference held
    // by the coroutine stays valid while it is suspended.
    co_await GetParam().call(base_url());
    co_return 0;
  });
  // Taken before the assertions, so that their own work is not counted.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_NE(error, nullptr);
  const auto* transport = util::find_in_chain<http::TransportError>(error);
  ASSERT_NE(transport, nullptr) << util::error_chain_text(error);
  // Other transport failures would also give an error, so the kind is checked to tell a time-out
  // from, say, a refused connection.
  EXPECT_EQ(transport->kind(), http::TransportFailure::timeout);
  // An earlier failure would mean that something other than the 3 s limit ended the call.
  EXPECT_GE(elapsed, kTimeout);
  // Leaves 17 s of slack over the limit for a slow machine, yet stays under the 30 s default, so a
  // call that ignores the session's time-out is caught.
  EXPECT_LT(elapsed, 20s);
  // The request did arrive, so the time ran out waiting for the answer and not while connecting.
  EXPECT_TRUE(service.wait_for_requests(1));
}

// One entry per account call. The test body is shared, so an entry needs no more than a name and
// the call made with a short time-out; without that the upper bound fails.
INSTANTIATE_TEST_SUITE_P(Calls, StalledServiceTest,
                         ::testing::Values(
                             StalledCall{"Refresh",
                                         [](const std::string& base) -> async::Task<void> {
                                           TokenAccess access;
                                           // The refresh takes its limit from TokenAccess, not
                                           // from a session, so it has to be set here separately.
                                           access.refresh_timeout = kTimeout;
                                           co_await get_access_token(base, access);
                                         }},
                             StalledCall{"DeviceEnrolment",
                                         [](const std::string& base) -> async::Task<void> {
                                           // The temporary session lives until the end of the full
                                           // expression, co_await included, so it is still there
                                           // while the call is suspended. The same holds for the
                                           // entries below.
                                           co_await enrol_device(short_session(base),
                                                                 core::load_or_create_device_key());
                                         }},
                             StalledCall{"DonorEnrolment",
                                         [](const std::string& base) -> async::Task<void> {
                                           co_await enrol_donor_tos(short_session(base), "1.0");
                                         }},
                             StalledCall{"DonorSettings",
                                         [](const std::string& base) -> async::Task<void> {
                                           co_await fetch_donor_settings(short_session(base));
                                         }},
                             StalledCall{"Wallet",
                                         [](const std::string& base) -> async::Task<void> {
                                           co_await fetch_wallet_snapshot(short_session(base));
                                         }},
                             StalledCall{"Ledger",
                                         [](const std::string& base) -> async::Task<void> {
                                           co_await fetch_ledger_page(short_session(base), 0, 30);
                                         }},
                             StalledCall{"KeyVault",
                                         [](const std::string& base) -> async::Task<void> {
                                           co_await fetch_key_vault(short_session(base));
                                         }},
                             StalledCall{"StoreKeyVault",
                                         [](const std::string& base) -> async::Task<void> {
                                           // What is stored plays no part in the outcome, since
                                           // the service holds back its answer whatever the body
                                           // says.
                                           co_await store_key_vault(short_session(base), {});
                                         }},
                             StalledCall{"EscrowPublicKey",
                                         [](const std::string& base) -> async::Task<void> {
                                           co_await fetch_escrow_public_key(short_session(base));
                                         }},
                             StalledCall{"PostEscrowKey",
                                         [](const std::string& base) -> async::Task<void> {
                                           co_await post_escrow_key(short_session(base), "s", "{}",
                                                                    "k");
                                         }},
                             StalledCall{"EscrowBlob",
                                         [](const std::string& base) -> async::Task<void> {
                                           co_await fetch_escrow_blob(short_session(base), "s");
                                         }},
                             StalledCall{"DisputeResult",
                                         [](const std::string& base) -> async::Task<void> {
                                           // Needs both a session id string and the delegation,
                                           // and its path is matched by the starred disputes
                                           // pattern above.
                                           co_await fetch_dispute_escrow_result(short_session(base),
                                                                                "s", kDelegation);
                                         }},
                             StalledCall{"StoreDurableResult",
                                         [](const std::string& base) -> async::Task<void> {
                                           // Storing and fetching a durable result share one path
                                           // pattern, which is stalled for GET and POST alike, so
                                           // both entries rely on the same route.
                                           co_await store_durable_result_copy(
                                               short_session(base), kDelegation, "u", "e");
                                         }},
                             StalledCall{"DurableResult",
                                         [](const std::string& base) -> async::Task<void> {
                                           co_await fetch_durable_result(short_session(base),
                                                                         kDelegation);
                                         }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zembric::account
