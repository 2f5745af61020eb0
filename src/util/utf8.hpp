#pragma once
// UTF-8 checks for text that crosses a boundary (files, environment, wire).

#include <string_view>

namespace zembric::util {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequences.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace zembric::util
