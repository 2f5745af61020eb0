#include "account/access_token.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "account/auth_error.hpp"
#include "account/oauth_records.hpp"
#include "async/blocking.hpp"
#include "core/device_key.hpp"
#include "core/private_file.hpp"
#include "http/client.hpp"
#include "http/decode.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::account {

namespace {

constexpr std::string_view kAccessTokenLog = "zembric_daemon::auth";

using StorePtr = std::shared_ptr<core::TokenStore>;

bool fresh(const core::TokenSet& tokens, util::Timestamp now) {
  return tokens.access_expires_at > now + kRefreshMargin;
}

// Inside a catch block: the error being handled under `context`.
std::exception_ptr current_with_context(std::string context) {
  return std::make_exception_ptr(util::Error(std::move(context), std::current_exception()));
}

// Blocking work of the helper (device key, keychain, files, the lock) on the
// blocking pool; any failure is Transient. The work holds its own references,
// so a caller that stops waiting leaves nothing dangling.
template <class F>
auto transient_step(F work) -> async::Task<std::invoke_result_t<F&>> {
  try {
    co_return co_await async::run_blocking(std::move(work));
  } catch (const AuthError&) {
    throw;
  } catch (const boost::system::system_error& e) {
    // A cancelled caller (the daemon stopping) is not a token failure.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    throw AuthError::transient(std::current_exception());
  } catch (...) {
    throw AuthError::transient(std::current_exception());
  }
}

async::Task<StorePtr> open_store(const TokenAccess& access) {
  auto opener = access.open_store;
  co_return co_await transient_step([opener] { return StorePtr(opener()); });
}

async::Task<std::optional<core::TokenSet>> load_tokens(const StorePtr& store) {
  co_return co_await transient_step([store] { return store->load(); });
}

// A 400: the refresh token was refused. Clears the store unless it no longer
// holds that token (a login saved new tokens meanwhile).
async::Task<std::string> handle_refused_refresh(StorePtr store, std::string refused,
                                                const TokenAccess& access) {
  std::optional<core::TokenSet> current;
  try {
    current = co_await async::run_blocking([store] { return store->load(); });
  } catch (...) {
    // An unreadable store cannot be used anyway: clearing it is what a
    // refused refresh would have done.
  }
  if (current && current->refresh_token != refused) {
    if (fresh(*current, access.now())) co_return current->access_token;
    throw AuthError::transient(std::make_exception_ptr(
        util::Error("the stored tokens changed while their refresh was refused; try again")));
  }
  try {
    co_await async::run_blocking([store] { store->clear(); });
  } catch (...) {
    // Clearing is best effort: InvalidGrant tells the caller to log in anyway.
  }
  ZLOG_WARN(kAccessTokenLog, "refresh token rejected by server — local tokens cleared");
  throw AuthError::invalid_grant();
}

// One refresh call; the caller holds the token-store lock.
async::Task<std::string> refresh_holding_lock(std::string base_url, StorePtr store,
                                              std::string refresh_token,
                                              const TokenAccess& access) {
  const http::RestClient client(base_url, http::ClientOptions{.timeout = access.refresh_timeout});
  http::Response response;
  try {
    response =
        co_await client.post(std::string(kOAuthTokenPath),
                             json::write_text(RefreshRequest{.refresh_token = refresh_token}));
  } catch (...) {
    throw AuthError::transient(current_with_context(http::request_failed_context(kOAuthTokenPath)));
  }

  if (response.ok()) {
    std::optional<core::TokenSet> tokens;
    std::int64_t expires_in = 0;
    try {
      const auto success =
          http::decode<TokenSuccess>(response, http::decoding_context("token-success"));
      expires_in = success.expires_in;
      tokens.emplace(token_set_from_success(success, access.now()));
    } catch (...) {
      throw AuthError::transient(std::current_exception());
    }
    util::wipe(response.body);
    co_await transient_step([store, tokens] { store->save(*tokens); });
    ZLOG_INFO(kAccessTokenLog, "access token refreshed", {"expires_in", expires_in});
    co_return tokens->access_token;
  }
  util::wipe(response.body);
  if (response.status == 400) {
    co_return co_await handle_refused_refresh(store, std::move(refresh_token), access);
  }
  throw AuthError::transient(std::make_exception_ptr(
      http::status_failure(http::StatusForm::returned, "refresh endpoint", response)));
}

// Refreshes under the token-store lock. `seen` is the refresh token the
// caller read before it took the lock: when the store holds another one now,
// another process has refreshed (or logged in) meanwhile, and its fresh
// access token is used instead of a second refresh.
async::Task<std::string> refresh_serialised(std::string base_url, StorePtr store, std::string seen,
                                            const TokenAccess& access) {
  const core::FileLock lock = co_await transient_step([] {
    return util::with_context("locking the token store", [] { return core::lock_token_store(); });
  });
  const auto current = co_await load_tokens(store);
  if (!current) throw AuthError::not_logged_in();
  if (current->refresh_token != seen && fresh(*current, access.now())) {
    co_return current->access_token;
  }
  co_return co_await refresh_holding_lock(std::move(base_url), store, current->refresh_token,
                                          access);
}

}  // namespace

std::unique_ptr<core::TokenStore> open_device_token_store() {
  const core::DeviceKeyPair device = util::with_context(
      "Loading device key pair", [] { return core::load_or_create_device_key(); });
  return core::open_token_store(device.seed());
}

async::Task<std::string> get_access_token(std::string base_url, TokenAccess access) {
  const StorePtr store = co_await open_store(access);
  const auto tokens = co_await load_tokens(store);
  if (!tokens) throw AuthError::not_logged_in();
  if (fresh(*tokens, access.now())) co_return tokens->access_token;
  co_return co_await refresh_serialised(std::move(base_url), store, tokens->refresh_token, access);
}

async::Task<std::string> refresh_access_token(std::string base_url,
                                              std::shared_ptr<core::TokenStore> store,
                                              std::string refresh_token, TokenAccess access) {
  co_return co_await refresh_serialised(std::move(base_url), std::move(store),
                                        std::move(refresh_token), access);
}

async::Task<std::string> force_refresh_access_token(std::string base_url, TokenAccess access) {
  const StorePtr store = co_await open_store(access);
  const auto tokens = co_await load_tokens(store);
  if (!tokens) throw AuthError::not_logged_in();
  co_return co_await refresh_serialised(std::move(base_url), store, tokens->refresh_token, access);
}

async::Task<std::string> access_token_or_static(std::string base_url,
                                                std::optional<std::string> static_token,
                                                TokenAccess access) {
  try {
    co_return co_await get_access_token(std::move(base_url), std::move(access));
  } catch (const AuthError& error) {
    if (error.kind() != AuthErrorKind::NotLoggedIn) throw;
  }
  if (static_token && !static_token->empty()) co_return *static_token;
  throw util::Error("no access token available — run `zembric-daemon login`");
}

std::string device_public_key_b64() {
  const core::DeviceKeyPair device = util::with_context(
      "Loading device key pair", [] { return core::load_or_create_device_key(); });
  std::string text = util::encode_base64url(device.public_key);
  if (text.empty()) throw util::Error("Device key pair returned an empty public key");
  return text;
}

}  // namespace zembric::account
