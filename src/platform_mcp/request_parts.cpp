#include "platform_mcp/request_parts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/error.hpp"

namespace zembric::platform_mcp {

util::Uuid path_id_arg(std::string_view name, std::string_view value) {
  try {
    return util::Uuid::parse(value);
  } catch (const std::exception&) {
    throw util::Error(fmt::format("`{}` must be a UUID", name));
  }
}

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Query& Query::add(std::string_view name, std::string_view value) {
  if (!text_.empty()) text_.push_back('&');
  text_.append(name);
  text_.push_back('=');
  text_ += percent_encode(value);
  return *this;
}

Query& Query::add(std::string_view name, std::uint64_t value) {
  return add(name, std::string_view(std::to_string(value)));
}

Query& Query::add_if(std::string_view name, const std::optional<std::string>& value) {
  return value ? add(name, std::string_view(*value)) : *this;
}

Query& Query::add_if(std::string_view name, std::optional<std::uint64_t> value) {
  return value ? add(name, *value) : *this;
}

Query& Query::add_page(std::optional<std::uint64_t> page, std::optional<std::uint64_t> size) {
  return add("page", page.value_or(0)).add("size", page_size(size));
}

std::uint64_t page_size(std::optional<std::uint64_t> size) {
  return std::min<std::uint64_t>(size.value_or(10), 50);
}

}  // namespace zembric::platform_mcp
