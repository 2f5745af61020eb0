#pragma once
// Signing this machine out: the refresh token is revoked at the service when
// it answers, and the local tokens are cleared whatever it answered, so a
// user who cannot reach the service can still sign a machine out.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "account/access_token.hpp"
#include "async/runtime.hpp"
#include "json/record.hpp"

namespace zembric::account {

inline constexpr std::string_view kRevokePath = "/oauth/revoke";
inline constexpr std::chrono::seconds kRevokeTimeout{10};

struct RevokeRequest {
  std::string token{};
  std::string token_type_hint{"refresh_token"};

  ~RevokeRequest();
};

constexpr auto describe_record(std::type_identity<RevokeRequest>) {
  return json::record<RevokeRequest>(
      "RevokeRequest", json::field("token", &RevokeRequest::token),
      json::field("token_type_hint", &RevokeRequest::token_type_hint));
}

struct LogoutSeams {
  TokenAccess access{};
  std::function<void(std::string_view)> print{};  // stdout when empty
  std::function<void(std::string_view)> warn{};   // stderr when empty
  std::chrono::milliseconds revoke_timeout = kRevokeTimeout;
};

// The `logout` command. Nothing stored: "Already logged out — nothing to
// do.\n" and no request. Otherwise POST /oauth/revoke with the refresh token
// (no Authorization header), then clear the store. A refused or unreachable
// revocation prints "Warning: could not revoke the session on the server:
// {reason}.\n" to the warning stream and the closing line becomes
// "✓ Logged out. Local tokens cleared.\n"; a confirmed one closes with
// "✓ Logged out. Local tokens cleared and remote session revoked.\n".
// Errors: the store's (opening), "Reading local tokens", "Clearing local token
// store".
async::Task<void> run_logout(std::string base_url, LogoutSeams seams = {});

}  // namespace zembric::account
