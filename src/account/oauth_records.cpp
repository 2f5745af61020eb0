#include "account/oauth_records.hpp"

#include "account/service_durations.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::account {

RefreshRequest::~RefreshRequest() {
  util::wipe(refresh_token);
}

TokenSuccess::~TokenSuccess() {
  util::wipe(access_token);
  util::wipe(refresh_token);
}

core::TokenSet token_set_from_success(const TokenSuccess& success, util::Timestamp now) {
  return core::TokenSet(success.access_token, success.refresh_token,
                        now + clamp_service_seconds(success.expires_in));
}

}  // namespace zembric::account
