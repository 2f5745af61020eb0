/*
 * Cuts a URL after its last character that isn't a slash; "///" gives an empty string.
 */
#include "util/base_url.hpp"

namespace zembric::util {

std::string trim_base_url(std::string_view base_url) {
  const auto end = base_url.find_last_not_of('/');
  return std::string(base_url.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

}  // namespace zembric::util
