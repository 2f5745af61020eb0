#pragma once
// A text in double quotes as messages and debug renderings show it: quote,
// backslash, \n, \r, \t and \0 escaped, other control characters as \u{XX}.

#include <string>
#include <string_view>

namespace zembric::util {

void append_debug_quoted(std::string& out, std::string_view text);

inline std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace zembric::util
