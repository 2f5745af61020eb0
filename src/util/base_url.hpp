#pragma once
// A service's base URL as the configuration names it, ready for a path to be
// appended: the REST client, the relay endpoints and the daemons' API base all
// trim it the same way.

#include <string>
#include <string_view>

namespace zembric::util {

// Every trailing "/" removed (one or many); the rest is used as it is.
std::string trim_base_url(std::string_view base_url);

}  // namespace zembric::util
