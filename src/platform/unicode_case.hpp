#pragma once
// Unicode case mapping of UTF-8 text, through ICU loaded on first use
// (unicode_api.hpp).

#include <string>
#include <string_view>

namespace zembric::platform {

// The text lower-cased by Unicode's default (root locale) rules, the same on
// every machine whatever its locale. Ill-formed UTF-8 passes through as it
// is. ASCII text is lowered without ICU; other text fails with "loading
// libicuuc.so.{major}: {loader's reason}" when ICU cannot be loaded.
std::string unicode_lower(std::string_view text);

}  // namespace zembric::platform
