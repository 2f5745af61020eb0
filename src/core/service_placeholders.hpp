#pragma once
// Stand-in addresses and names of the service. The real service's address is
// not known to this code base yet: it replaces these values, and nothing else
// may spell them out.

#include <string_view>

namespace zembric::core {

// The service's HTTPS API base address (no path, no trailing slash); the
// default relay_url.
inline constexpr std::string_view kPlaceholderServiceBaseUrl = "https://api.zembric.example";

// The service's registered domain name (the API's host name without its
// leading label): the keychain service name under which the token store keeps
// its entries. Fixed, so a changed relay_url does not move stored tokens.
inline constexpr std::string_view kPlaceholderKeychainService = "zembric.example";

}  // namespace zembric::core
