#pragma once
// Trimming of typed answers and user-given entries: every Unicode white-space
// character at either end goes, not only ASCII blanks.

#include <string_view>

namespace zembric::context {

std::string_view trim_white_space(std::string_view text);

}  // namespace zembric::context
