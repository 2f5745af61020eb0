#pragma once
// The Authorization header the relay expects on the opening handshake.

#include <string>
#include <string_view>

namespace zembric::relay {

// "Bearer " followed by the token exactly as given. Throws util::Error
// "formatting authorization header" when the token would not be a valid header
// value (a byte below 0x20 other than tab, or 0x7F); bytes from 0x80 up pass.
// The result holds the secret: wipe it after use.
std::string bearer_authorization(std::string_view access_token);

}  // namespace zembric::relay
