#pragma once
// Trimming of white space as the model tools' output and files need it:
// ASCII white space and the Unicode spaces that tools and editors emit.

#include <string_view>

namespace zembric::runner {

std::string_view trim_white_space(std::string_view text);

}  // namespace zembric::runner
