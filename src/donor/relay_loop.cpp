/*
 * Runs the reconnect cycle as one coroutine whose only state carried from cycle to cycle is the
 * back-off. Each awaited call goes through async::capture, so a failure comes back as a value to
 * log, and cancellation is picked out and rethrown. A cycle that gets no token skips the
 * connection and the refresh and goes straight to the wait.
 */
#include "donor/relay_loop.hpp"

#include <algorithm>

#include "account/access_token.hpp"
#include "account/auth_error.hpp"
#include "async/outcome.hpp"
#include "donor/log_target.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::donor {
namespace {

// Strips all trailing slashes, so "host//" becomes "host". An empty string does not end with a
// slash, which keeps pop_back off an empty string.
std::string api_base(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Capture stores cancellation like any other error. Without this check the loop would log it, wait
// and connect again instead of ending. Other errors return to the caller for handling.
void rethrow_if_cancelled(const std::exception_ptr& error) {
  if (async::is_cancellation(error)) std::rethrow_exception(error);
}

// The refresh after every connection; only its outcome is used.
async::Task<void> refresh_after_connection(const DonorRelayLoop& loop) {
  auto refreshed =
      co_await async::capture(loop.seams.force_refresh(api_base(loop.config.relay_url)));
  if (refreshed) {
    util::wipe(*refreshed);  // the next cycle reads the stored one
    co_return;
  }
  rethrow_if_cancelled(refreshed.error());
  // The result may be null, for a failure that is not an auth error, so both kind checks test it
  // first.
  const auto* auth = account::find_auth_error(refreshed.error());
  if (auth && auth->kind() == account::AuthErrorKind::NotLoggedIn) co_return;
  // Returning normally keeps the loop running, and the next cycle asks for a token again.
  if (auth && auth->kind() == account::AuthErrorKind::InvalidGrant) {
    ZLOG_WARN(kDonorLogTarget,
              "refresh family revoked — run `zembric-daemon login` to re-authenticate");
    co_return;
  }
  ZLOG_WARN(kDonorLogTarget, "transient token refresh after disconnect",
            {"error", util::outermost_message(auth && auth->carried() ? auth->carried()
                                                                      : refreshed.error())});
}

}  // namespace

// Only the token calls are filled in here; connection keeps its member default.
DonorLoopSeams default_donor_loop_seams() {
  DonorLoopSeams seams;
  seams.access_token = [](std::string base, std::optional<std::string> static_token) {
    return account::access_token_or_static(std::move(base), std::move(static_token));
  };
  seams.force_refresh = [](std::string base) {
    return account::force_refresh_access_token(std::move(base));
  };
  return seams;
}

// Gives 1, 2, 4, 8, 16, 32, then 60, since 64 is cut to the cap.
std::chrono::seconds next_relay_backoff(std::chrono::seconds current) {
  return std::min(current * 2, kLongestRelayBackoff);
}

async::Task<void> run_donor_relay_loop(DonorRelayLoop loop) {
  auto backoff = kFirstRelayBackoff;
  for (;;) {
    auto token = co_await async::capture(
        loop.seams.access_token(api_base(loop.config.relay_url), loop.config.access_token));
    if (!token) {
      rethrow_if_cancelled(token.error());
      ZLOG_WARN(kDonorLogTarget, "relay: token resolution failed — retrying with backoff",
                {"error", util::outermost_message(token.error())},
                {"retry_in_secs", static_cast<std::uint64_t>(backoff.count())});
    } else {
      // Declared inside the cycle, so a time left by an earlier connection cannot reset the
      // back-off.
      std::optional<std::chrono::steady_clock::time_point> connected_at;
      auto ended = co_await async::capture(
          loop.seams.connection(DonorConnection{.relay_url = loop.relay_url,
                                                .access_token = *token,
                                                .device_key = loop.device_key,
                                                .state = loop.state,
                                                .config = &loop.config,
                                                .capacity = loop.capacity,
                                                .handlers = loop.handlers,
                                                .tasks = loop.tasks,
                                                .executor = loop.executor,
                                                .options = loop.relay_options,
                                                .connected_at = &connected_at,
                                                .clock = loop.clock}));
      // Comes before the cancellation check, whose rethrow would skip it.
      util::wipe(*token);
      if (!ended) {
        rethrow_if_cancelled(ended.error());
        ZLOG_WARN(kDonorLogTarget, "relay loop disconnected — retrying with backoff",
                  {"error", util::outermost_message(ended.error())},
                  {"retry_in_secs", static_cast<std::uint64_t>(backoff.count())});
      } else {
        ZLOG_INFO(kDonorLogTarget, "relay loop exited cleanly — sleeping before reconnect");
      }
      co_await refresh_after_connection(loop);
      // With the back-off at 8 s, a connection up for 90 s brings the wait down to 1 s, while one
      // up for 5 s leaves it at 8 s.
      if (connected_at && loop.clock->now() - *connected_at >= kStableConnection) {
        backoff = kFirstRelayBackoff;
      }
    }
    co_await loop.clock->sleep_until(loop.clock->now() + backoff);
    backoff = next_relay_backoff(backoff);
  }
}

}  // namespace zembric::donor
