#pragma once
// Failures of reading records. Messages from JSON text end with the position
// " at line L column C"; messages from a JSON value carry none.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zembric::json {

class ReadError : public util::Error {
 public:
  using util::Error::Error;
};

// What a reader needs besides the node: the source text for positions, and
// whether the node came from text (a few messages differ).
struct ReadContext {
  std::string_view source;  // empty for a JSON value
  bool from_text = false;

  [[noreturn]] void fail(std::string message, std::size_t offset) const;
};

// " at line L column C" for the byte just before offset (1-based).
std::string position_suffix(std::string_view source, std::size_t offset);

}  // namespace zembric::json
