/*
 * Checks how a ServiceSession deals with a 401: it hands it back, or refreshes the token once and
 * sends the call again, as the caller's Unauthorized policy asks. The current token comes from a
 * TokenSource, and a refresh goes through the same source, so the tests count its calls and
 * compare the headers the service received. With get() a final 401 becomes an error, while send()
 * returns it as an ordinary answer. Failing to obtain a token is kept apart from a failed request.
 */
#include "account/service_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "account/wallet.hpp"
#include "account_fixture.hpp"
#include "support/run_task.hpp"

namespace zembric::account {
namespace {

using test::failure_of;
using test::run_task;
using test::StandinResponse;

// The two values must differ, as the Authorization header is how a test tells the first try from
// the retry. They are also searched for in error texts.
constexpr std::string_view kStale = "stale-token-secret";
constexpr std::string_view kFresh = "fresh-token-secret";

struct Counts {
  std::atomic<int> current{0};
  std::atomic<int> refreshed{0};
};

// Both functions hold the same Counts, and copies of the source do too, so the test can read the
// totals through its own pointer.
TokenSource counted_source(std::shared_ptr<Counts> counts) {
  // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
  // source has to outlive the tasks it hands out.
  return TokenSource{.current = [counts]() -> async::Task<std::string> {
                       ++counts->current;
                       co_return std::string(kStale);
                     },
                     .refreshed = [counts]() -> async::Task<std::string> {
                       ++counts->refreshed;
                       co_return std::string(kFresh);
                     }};
}

struct UnauthorizedCase {
  std::string name{};
  Unauthorized on_401 = Unauthorized::fail;
  // When false, the service answers 401 even to the refreshed token.
  bool fresh_token_accepted = true;
  int requests = 0;
  int refreshes = 0;
  bool succeeds = false;
};

class ServiceSessionTest : public AccountServiceTest,
                           public ::testing::WithParamInterface<UnauthorizedCase> {};

TEST_P(ServiceSessionTest, A401IsRefreshedOnceOnlyWhenTheCallAsks) {
  const UnauthorizedCase& c = GetParam();
  // The stale token gets a 401 in each case; the flag decides the fate of the fresh one.
  service.on("GET", "/wallet", [accept = c.fresh_token_accepted](const test::StandinRequest& r) {
    if (accept && r.header("Authorization") == "Bearer " + std::string(kFresh)) {
      return StandinResponse::json(200, R"({"coinBalance":7})");
    }
    return StandinResponse::text(401, "expired");
  });
  auto counts = std::make_shared<Counts>();
  const ServiceSession session(base_url(), counted_source(counts));

  // Declared outside the coroutine because failure_of reports just the error; the task's own 0 is
  // a dummy result.
  std::optional<WalletSnapshot> snapshot;
  const auto error = failure_of([&]() -> async::Task<int> {
    snapshot = co_await session.get<WalletSnapshot>(
        "/wallet", http::CallTexts::for_call(http::Method::get, "/wallet"), c.on_401);
    co_return 0;
  });

  EXPECT_EQ(counts->refreshed, c.refreshes);
  const auto requests = service.requests();
  // Must stop the test on a mismatch, since the lines below index into the list.
  ASSERT_EQ(static_cast<int>(requests.size()), c.requests);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kStale));
  if (c.requests == 2) {
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + std::string(kFresh));
  }
  if (c.succeeds) {
    ASSERT_EQ(error, nullptr) << util::error_chain_text(error);
    EXPECT_EQ(snapshot->coinBalance, 7);
    return;
  }
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(chain_of(error)[0], "GET /wallet rejected");
  // The status has to stay findable beneath the call's own context, so that a caller can still
  // react to a 401.
  const auto* status = util::find_in_chain<http::StatusError>(error);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status(), 401);
  const std::string text = util::error_chain_text(error);
  // Neither token may appear anywhere in the chain, as such texts can end up on a screen or in a
  // log.
  EXPECT_EQ(text.find(kStale), std::string::npos);
  EXPECT_EQ(text.find(kFresh), std::string::npos);
}

// In the last case the stale token gets a 401, one refresh follows, and the fresh token gets a 401
// too. That makes two requests and one refresh, with no third try.
INSTANTIATE_TEST_SUITE_P(
    Policies, ServiceSessionTest,
    ::testing::Values(
        UnauthorizedCase{"FailLeavesThe401ToTheCaller", Unauthorized::fail, true, 1, 0, false},
        UnauthorizedCase{"RefreshOnceRetriesWithTheFreshToken", Unauthorized::refresh_once, true, 2,
                         1, true},
        UnauthorizedCase{"ASecond401IsFinal", Unauthorized::refresh_once, false, 2, 1, false}),
    [](const auto& info) { return info.param.name; });

using SessionTokenTest = AccountServiceTest;

// A caller learns how far a retry got: before the refresh, and before the
// call is sent again; a refresh that fails stops after the first step.
TEST_F(SessionTokenTest, TheRetryStepsAreToldAsTheyAreTaken) {
  service.on("GET", "/wallet", StandinResponse::text(401, "expired"));
  auto counts = std::make_shared<Counts>();
  TokenSource failing_refresh = counted_source(counts);
  failing_refresh.refreshed = []() -> async::Task<std::string> {
    throw util::Error("refresh refused");
    co_return std::string();
  };
  // The first two cases end on a 401 and still count as no failure, because send() returns the
  // answer. The third fails because the refresh throws, after one request.
  const struct {
    TokenSource tokens;
    Unauthorized on_401;
    std::vector<RetryStep> steps;
    std::size_t requests;
    bool fails;
  } cases[] = {
      {counted_source(counts), Unauthorized::fail, {}, 1, false},
      {counted_source(counts),
       Unauthorized::refresh_once,
       {RetryStep::refreshing, RetryStep::resending},
       2,
       false},
      {failing_refresh, Unauthorized::refresh_once, {RetryStep::refreshing}, 1, true},
  };
  for (const auto& c : cases) {
    // The service's list grows across the cases, so each compares the difference: the second
    // starts at 1 and ends at 3, which gives 2.
    const auto before = service.requests().size();
    const ServiceSession session(base_url(), c.tokens);
    std::vector<RetryStep> steps;
    const auto error = failure_of([&] {
      return session.send(http::Request{.path = "/wallet"}, {}, c.on_401,
                          [&steps](RetryStep step) { steps.push_back(step); });
    });
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(service.requests().size() - before, c.requests);
    EXPECT_EQ(error != nullptr, c.fails) << util::error_chain_text(error);
  }
}

TEST_F(SessionTokenTest, AFixedTokenIsNeverRefreshed) {
  service.on("GET", "/wallet", StandinResponse::text(401, "expired"));
  const ServiceSession session(base_url(), fixed_token(std::string(kStale)));
  const auto error = failure_of([&] {
    return session.send(http::Request{.path = "/wallet"}, {}, Unauthorized::refresh_once);
  });
  // Even with refresh_once the 401 comes back after a single request, as a fixed token has nothing
  // to be replaced by.
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(SessionTokenTest, ATokenFailureIsNotARequestFailure) {
  const ServiceSession session(base_url(), TokenSource{.current = []() -> async::Task<std::string> {
                                 throw util::Error("not logged in");
                                 co_return std::string();
                               }},
                               SessionOptions{.token_context = "unable to obtain a token"});
  const auto error = failure_of([&] {
    return session.get<WalletSnapshot>("/wallet",
                                       http::CallTexts::for_call(http::Method::get, "/wallet"));
  });
  // The chain starts with the token context and has no "GET /wallet" entry, so the user is not
  // sent looking for a service fault.
  EXPECT_EQ(chain_of(error),
            (std::vector<std::string>{"unable to obtain a token", "not logged in"}));
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace zembric::account
