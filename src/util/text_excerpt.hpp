#pragma once
// Outside text quoted inside an error message: kept short, valid UTF-8 and on
// one line, so that a hostile or binary input cannot flood a log line or make
// the JSON writer of a report fail.

#include <cstddef>
#include <string>
#include <string_view>

namespace zembric::util {

// The text with invalid UTF-8 replaced by U+FFFD and control characters
// written as \n, \t, \r or \xNN; when the result would be longer than
// max_bytes it is cut at a character boundary and ends in "…".
std::string text_excerpt(std::string_view text, std::size_t max_bytes = 64);

}  // namespace zembric::util
