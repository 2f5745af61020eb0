#pragma once
// Access tokens for every caller of the service. Nothing is held in memory
// between calls: each call opens the token store and reads it afresh, so a
// login or logout by another process of the same user is seen at once.
//
// A stored access token is handed out while its expiry lies more than
// kRefreshMargin ahead; otherwise it is refreshed at "{base}/oauth/token"
// (15 s total time-out) and both tokens are replaced.
//
// Several processes of one user (user daemon, donor daemon, heartbeat, MCP
// server, short commands) share the store and the service rotates refresh
// tokens, so refreshes are serialised across processes: a refresher takes the
// token-store lock, reads the store again inside it, and refreshes only when
// nobody else has done so meanwhile; a refused refresh (400) clears the store
// only while it still holds the refresh token that was refused. Processes
// that save a new login should hold the same lock (core::lock_token_store),
// and must not call these functions while they hold it (the lock is not
// re-entrant: that call would wait for itself).
//
// Failures are AuthError (auth_error.hpp): NotLoggedIn without any network
// call, InvalidGrant after the store was cleared, Transient for everything
// else with the store left as it was.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "core/token_store.hpp"
#include "util/time.hpp"

namespace zembric::account {

inline constexpr std::chrono::seconds kRefreshMargin{120};
inline constexpr std::chrono::seconds kRefreshTimeout{15};

// The store of this machine: the keychain when usable, else tokens.enc keyed
// by the device key's secret seed (never by its public key, which the service
// and the logs know). Blocks.
std::unique_ptr<core::TokenStore> open_device_token_store();

// How the helper reaches its store and the time; tests swap these.
struct TokenAccess {
  // Opens the store; runs on the blocking pool.
  std::function<std::unique_ptr<core::TokenStore>()> open_store = open_device_token_store;
  std::function<util::Timestamp()> now = util::now_utc;
  // Total time-out of the refresh call.
  std::chrono::milliseconds refresh_timeout = kRefreshTimeout;
};

// A valid access token: the stored one while it expires more than 120 s from
// now, else a refreshed one.
async::Task<std::string> get_access_token(std::string base_url, TokenAccess access = {});

// Refreshes with `refresh_token` (a token read from `store`) unless another
// process has already replaced it meanwhile, in which case that process's
// fresh access token is returned. The store is shared with the blocking pool,
// so a caller that stops waiting leaves nothing dangling.
async::Task<std::string> refresh_access_token(std::string base_url,
                                              std::shared_ptr<core::TokenStore> store,
                                              std::string refresh_token, TokenAccess access = {});

// Refreshes whatever is stored, whatever its expiry.
async::Task<std::string> force_refresh_access_token(std::string base_url, TokenAccess access = {});

// get_access_token, except that when nobody is logged in a non-empty static
// token is returned as it is. Without one, fails with util::Error "no access
// token available — run `zembric-daemon login`". InvalidGrant and Transient
// are passed on: the static token never hides a refused login.
async::Task<std::string> access_token_or_static(std::string base_url,
                                                std::optional<std::string> static_token,
                                                TokenAccess access = {});

// The device's Ed25519 public key as base64url without padding (43
// characters), the key loaded or created as load_or_create_device_key does.
// Errors: "Loading device key pair" over the device key's error. Blocks.
std::string device_public_key_b64();

}  // namespace zembric::account
