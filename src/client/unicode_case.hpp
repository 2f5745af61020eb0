#pragma once
// Unicode lower-casing of UTF-8 text, for comparing what users and the
// service type without regard to case.

#include <string>
#include <string_view>

namespace zembric::client {

// The text lower-cased by Unicode's default rules; invalid UTF-8 is replaced
// by U+FFFD first.
std::string unicode_lower(std::string_view text);

}  // namespace zembric::client
