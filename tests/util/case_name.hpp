#pragma once
// Test-case names for tables whose inputs hold arbitrary bytes: printable
// ASCII as is, anything else as \xNN, so CTest gets one clean line per case.

#include <cstdio>
#include <ostream>
#include <string_view>

namespace zembric::util::test {

inline void print_case_name(std::string_view bytes, std::ostream* os) {
  *os << '"';
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      *os << c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      *os << escaped;
    }
  }
  *os << '"';
}

}  // namespace zembric::util::test
