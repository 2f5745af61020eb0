#pragma once
// The one byte-string type of the project, and cheap views between bytes and
// text for codecs that take either.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zembric::util {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a text, without copying.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A text holding the same bytes (no UTF-8 check: callers that need one use utf8.hpp).
inline std::string bytes_to_string(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace zembric::util
