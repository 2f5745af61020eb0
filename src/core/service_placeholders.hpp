#pragma once
// Stand-in addresses and names of the service. The real service's address is
// not known to this code base yet: it replaces these values, and nothing else
// may spell them out.

#include <string_view>

namespace zembric::core {

// The service's HTTPS API base address (no path, no trailing slash); the
// default relay_url.
inline constexpr std::string_view kPlaceholderServiceBaseUrl = "https://api.zembric.example";

}  // namespace zembric::core
