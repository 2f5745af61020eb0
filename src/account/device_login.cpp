#include "account/device_login.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "account/auth_error.hpp"
#include "async/blocking.hpp"
#include "http/client.hpp"
#include "http/decode.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "platform/browser.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"
#include "util/utf8.hpp"

namespace zembric::account {
namespace {

constexpr std::string_view kDeviceLoginLog = "zembric_daemon::auth";

// Longest single wait handed to a timer; a larger one is waited in pieces so
// the timer's expiry never overflows.
constexpr std::chrono::hours kLongestTimerWait{24 * 365};

async::Task<void> poll_sleep(std::chrono::milliseconds wait) {
  auto executor = co_await async::asio::this_coro::executor;
  while (wait.count() > 0) {
    const auto piece = std::min<std::chrono::milliseconds>(wait, kLongestTimerWait);
    async::asio::steady_timer timer(executor, piece);
    co_await timer.async_wait(async::asio::use_awaitable);
    wait -= piece;
  }
}

std::optional<std::string> valid_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Seconds as a duration, saturating instead of overflowing.
std::chrono::milliseconds saturating_seconds(std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000;
  return std::chrono::seconds(
      static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(seconds, kMax)));
}

std::chrono::milliseconds doubled(std::chrono::milliseconds interval) {
  constexpr auto kMax = std::numeric_limits<std::chrono::milliseconds::rep>::max();
  if (interval.count() > kMax / 2) return std::chrono::milliseconds(kMax);
  return interval * 2;
}

// "10s" for whole seconds, else "1.5s"-style milliseconds.
std::string duration_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}ms", wait.count());
}

struct PollBody {
  DeviceTokenRequest request;
  ~PollBody() { util::wipe(request.device_code); }
};

}  // namespace

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string resolve_device_name() {
  if (auto name = valid_variable("COMPUTERNAME")) return *name;
  if (auto name = valid_variable("HOSTNAME")) return *name;
  return "zembric-daemon";
}

async::Task<void> device_code_login(std::string base_url, DeviceLoginSeams seams) {
  const auto print = seams.print ? seams.print : write_stdout;
  const auto sleep = seams.sleep ? seams.sleep : poll_sleep;
  const auto open_browser = seams.open_browser
                                ? seams.open_browser
                                : std::function<bool(std::string_view)>(platform::open_in_browser);

  const http::RestClient client(base_url, http::ClientOptions{.timeout = seams.request_timeout});

  const DeviceAuthorizeResponse grant = co_await http::fetch<DeviceAuthorizeResponse>(
      client,
      http::Request{.method = http::Method::post,
                    .path = std::string(kDeviceAuthorizePath),
                    .json_body = json::write_text(
                        DeviceAuthorizeRequest{.device_name = resolve_device_name()})},
      http::CallTexts::for_endpoint(kDeviceAuthorizePath, "device-authorize"));

  print(fmt::format("\nTo authenticate, visit:\n  {}\n\nAnd enter this code:\n  {}\n\n",
                    grant.verification_uri, grant.user_code));
  const bool opened = co_await async::run_blocking(
      [open_browser, url = grant.verification_uri_complete] { return open_browser(url); });
  if (opened) {
    print("(Your browser should open automatically.)\n");
  } else {
    print(fmt::format("Or follow this link directly:\n  {}\n", grant.verification_uri_complete));
  }
  print("\n");

  std::shared_ptr<core::TokenStore> store =
      co_await async::run_blocking([open = seams.access.open_store] { return open(); });

  const auto deadline = seams.monotonic_now() + saturating_seconds(grant.expires_in);
  std::chrono::milliseconds interval =
      saturating_seconds(std::max<std::uint64_t>(grant.interval, 1));
  PollBody body{DeviceTokenRequest{.device_code = grant.device_code}};
  const std::string poll_json = json::write_text(body.request);

  for (;;) {
    if (seams.monotonic_now() >= deadline) {
      throw util::Error("Device code expired before approval. Run zembric login again.");
    }
    co_await sleep(interval);

    http::Response answer;
    try {
      answer = co_await client.send(http::Request{.method = http::Method::post,
                                                  .path = std::string(kDeviceTokenPath),
                                                  .json_body = poll_json});
    } catch (...) {
      util::rethrow_with_context(http::request_failed_context(kDeviceTokenPath));
    }

    if (answer.ok()) {
      const auto success = http::decode<TokenSuccess>(answer, "Decoding token-success response");
      const core::TokenSet tokens = token_set_from_success(success, seams.access.now());
      co_await async::run_blocking([store, tokens] {
        util::with_context("Persisting tokens to local store", [&] {
          // Refreshers of other processes hold this lock from their read to
          // their save; saving under it keeps their stale set from replacing
          // the new login.
          const auto lock = core::lock_token_store();
          store->save(tokens);
        });
      });
      print("✓ Logged in as the user who approved this device.\n");
      print(fmt::format("  Tokens stored in: {}\n", store->backend_name()));
      co_return;
    }

    const auto failure = http::decode<OAuthError>(answer, "Decoding token-error response");
    if (failure.error == "authorization_pending") continue;
    if (failure.error == "slow_down") {
      interval = doubled(interval);
      ZLOG_WARN(kDeviceLoginLog, fmt::format("Server requested slow_down — backing off to {}",
                                             duration_text(interval)));
      continue;
    }
    if (failure.error == "access_denied") throw util::Error("Approval was denied. Exiting.");
    if (failure.error == "expired_token") {
      throw util::Error("Device code expired. Run zembric login again.");
    }
    throw util::Error(fmt::format("Token endpoint returned `{}`: {}", failure.error,
                                  failure.error_description.value_or("")));
  }
}

async::Task<std::string> ensure_access_token(std::string base_url, DeviceLoginSeams seams) {
  AuthErrorKind kind = AuthErrorKind::NotLoggedIn;
  try {
    co_return co_await get_access_token(base_url, seams.access);
  } catch (const AuthError& error) {
    if (error.kind() == AuthErrorKind::Transient) throw;
    kind = error.kind();
  }
  const bool first_login = kind == AuthErrorKind::NotLoggedIn;
  if (first_login) {
    ZLOG_INFO(kDeviceLoginLog, "No Zembric session found — starting first-time login.");
  } else {
    ZLOG_WARN(kDeviceLoginLog, "Stored session was rejected by the server — logging in again.");
  }
  try {
    co_await device_code_login(base_url, seams);
  } catch (...) {
    util::rethrow_with_context(first_login ? "interactive login" : "re-login after invalid_grant");
  }
  try {
    co_return co_await get_access_token(base_url, seams.access);
  } catch (...) {
    util::rethrow_with_context(first_login ? "fetching access token after login"
                                           : "fetching access token after re-login");
  }
}

}  // namespace zembric::account
