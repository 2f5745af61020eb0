#include "json/read_error.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "json/node.hpp"

namespace zembric::json {

std::string position_suffix(std::string_view source, std::size_t offset) {
  offset = std::min(offset, source.size());
  const auto before = source.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto line_start = before.rfind('\n');
  const auto column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
  return fmt::format(" at line {} column {}", line, column);
}

void ReadContext::fail(std::string message, std::size_t offset) const {
  if (from_text && offset != kNoOffset) message += position_suffix(source, offset);
  throw ReadError(std::move(message));
}

}  // namespace zembric::json
