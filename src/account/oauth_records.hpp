#pragma once
// The OAuth records shared by the refresh and the device-grant login: the
// refresh request and the token answer, and how an answer becomes the stored
// TokenSet.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/token_store.hpp"
#include "json/record.hpp"
#include "util/time.hpp"

namespace zembric::account {

// Sent in the body of every OAuth call that has a client_id.
inline constexpr std::string_view kOAuthClientId = "zembric-daemon";
inline constexpr std::string_view kOAuthTokenPath = "/oauth/token";

// The body of the refresh, members in this order. The token is wiped when
// the record goes.
struct RefreshRequest {
  std::string grant_type{"refresh_token"};
  std::string refresh_token{};
  std::string client_id{kOAuthClientId};

  ~RefreshRequest();
};

constexpr auto describe_record(std::type_identity<RefreshRequest>) {
  return json::record<RefreshRequest>("RefreshRequest",
                                      json::field("grant_type", &RefreshRequest::grant_type),
                                      json::field("refresh_token", &RefreshRequest::refresh_token),
                                      json::field("client_id", &RefreshRequest::client_id));
}

// The answer of a successful refresh or device-token poll; all three members
// are required.
struct TokenSuccess {
  std::string access_token{};
  std::string refresh_token{};
  std::int64_t expires_in = 0;  // seconds

  ~TokenSuccess();
};

constexpr auto describe_record(std::type_identity<TokenSuccess>) {
  return json::record<TokenSuccess>("TokenSuccess",
                                    json::field("access_token", &TokenSuccess::access_token),
                                    json::field("refresh_token", &TokenSuccess::refresh_token),
                                    json::field("expires_in", &TokenSuccess::expires_in));
}

// The set to store: both tokens, expiring `expires_in` seconds after `now`,
// the lifetime clamped to 0 … one day (a negative or huge value from the
// service must not become a time point that overflows).
core::TokenSet token_set_from_success(const TokenSuccess& success, util::Timestamp now);

}  // namespace zembric::account
