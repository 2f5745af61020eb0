#pragma once
// A text as one word of a shell command line, so that what the person is
// told to type, or reads as a path, means the same when pasted: a path with
// a blank, a quote or a ";" in it stays one word, and no control character
// reaches the screen raw.

#include <string>
#include <string_view>

namespace zembric::util {

// As it is when it needs no quoting; else in single quotes, or in $'…' with
// control characters as \xNN.
std::string shell_word(std::string_view text);

}  // namespace zembric::util
