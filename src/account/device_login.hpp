#pragma once
// Signing this machine in with the OAuth 2.0 device authorization grant: the
// service hands out a device code, the user approves it in a browser, and the
// daemon polls until the tokens arrive, then stores them. Also the
// login-on-demand wrapper that commands use when they cannot go on without a
// session.
//
// The waits between polls, the monotonic clock, the browser and the console
// are reachable through DeviceLoginSeams so a test can drive a whole login
// without waiting and read back what it printed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "account/access_token.hpp"
#include "account/oauth_records.hpp"
#include "async/runtime.hpp"
#include "json/record.hpp"

namespace zembric::account {

inline constexpr std::string_view kDeviceAuthorizePath = "/oauth/device/authorize";
inline constexpr std::string_view kDeviceTokenPath = "/oauth/device/token";
inline constexpr std::string_view kDeviceScope = "daemon:tunnel daemon:wallet daemon:status";
inline constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr std::chrono::seconds kDeviceLoginRequestTimeout{15};

struct DeviceAuthorizeRequest {
  std::string client_id{kOAuthClientId};
  std::string scope{kDeviceScope};
  std::string device_name{};
};

constexpr auto describe_record(std::type_identity<DeviceAuthorizeRequest>) {
  using R = DeviceAuthorizeRequest;
  return json::record<R>("DeviceAuthorizeRequest", json::field("client_id", &R::client_id),
                         json::field("scope", &R::scope),
                         json::field("device_name", &R::device_name));
}

struct DeviceAuthorizeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t interval = 0;    // seconds between polls; 0 counts as 1
  std::uint64_t expires_in = 0;  // seconds, from the start of polling
};

constexpr auto describe_record(std::type_identity<DeviceAuthorizeResponse>) {
  using R = DeviceAuthorizeResponse;
  return json::record<R>("DeviceAuthorizeResponse", json::field("device_code", &R::device_code),
                         json::field("user_code", &R::user_code),
                         json::field("verification_uri", &R::verification_uri),
                         json::field("verification_uri_complete", &R::verification_uri_complete),
                         json::field("interval", &R::interval),
                         json::field("expires_in", &R::expires_in));
}

struct DeviceTokenRequest {
  std::string grant_type{kDeviceGrantType};
  std::string device_code{};
  std::string client_id{kOAuthClientId};
};

constexpr auto describe_record(std::type_identity<DeviceTokenRequest>) {
  using R = DeviceTokenRequest;
  return json::record<R>("DeviceTokenRequest", json::field("grant_type", &R::grant_type),
                         json::field("device_code", &R::device_code),
                         json::field("client_id", &R::client_id));
}

struct OAuthError {
  std::string error;
  std::optional<std::string> error_description;
};

constexpr auto describe_record(std::type_identity<OAuthError>) {
  return json::record<OAuthError>(
      "OAuthError", json::field("error", &OAuthError::error),
      json::field("error_description", &OAuthError::error_description).skip_if_none());
}

// COMPUTERNAME when set and valid UTF-8 (empty counts as set), else HOSTNAME
// under the same rule, else "zembric-daemon".
std::string resolve_device_name();

// The parts of a login a test replaces.
struct DeviceLoginSeams {
  // The token store and the wall clock (token expiry).
  TokenAccess access{};
  // Waits between polls.
  std::function<async::Task<void>(std::chrono::milliseconds)> sleep{};  // a timer when empty
  std::function<std::chrono::steady_clock::time_point()> monotonic_now =
      std::chrono::steady_clock::now;
  // True when the browser was opened; runs on the blocking pool.
  std::function<bool(std::string_view)> open_browser{};  // platform::open_in_browser when empty
  // Standard output of the login (instructions and success lines).
  std::function<void(std::string_view)> print{};  // stdout when empty
  std::chrono::milliseconds request_timeout = kDeviceLoginRequestTimeout;
};

// Runs the device login against `base_url` and stores the tokens. Errors
// (util::Error): "/oauth/device/authorize request failed", "… rejected",
// "Decoding device-authorize response"; the token store's errors; "Device
// code expired before approval. Run zembric login again."; "/oauth/device/token
// request failed"; "Decoding token-error response"; "Approval was denied.
// Exiting."; "Device code expired. Run zembric login again."; "Token endpoint
// returned `{error}`: {description}"; "Decoding token-success response";
// "Persisting tokens to local store". Nothing is stored unless it succeeds.
async::Task<void> device_code_login(std::string base_url, DeviceLoginSeams seams = {});

// An access token, running the device login first when nobody is logged in
// ("interactive login" / "fetching access token after login") or the stored
// session was refused ("re-login after invalid_grant" / "fetching access
// token after re-login"). A Transient failure is passed on unchanged.
async::Task<std::string> ensure_access_token(std::string base_url, DeviceLoginSeams seams = {});

// Writes `text` to stdout or stderr and flushes.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace zembric::account
