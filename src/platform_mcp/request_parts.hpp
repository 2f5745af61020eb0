#pragma once
// Putting tool arguments into request URLs safely: a value never changes
// what the request means. Ids enter paths only as parsed UUIDs; query values
// are percent-encoded, so "&", "=", "#" or a space stay data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/uuid.hpp"

namespace zembric::platform_mcp {

// The id argument parsed as a UUID in any accepted text form; otherwise fails
// with "`{name}` must be a UUID".
util::Uuid path_id_arg(std::string_view name, std::string_view value);

// Everything but the unreserved characters of RFC 3986 as %XX.
std::string percent_encode(std::string_view value);

// "name=value" pairs joined by "&", each value percent-encoded.
class Query {
 public:
  Query& add(std::string_view name, std::string_view value);
  Query& add(std::string_view name, std::uint64_t value);
  Query& add_if(std::string_view name, const std::optional<std::string>& value);
  Query& add_if(std::string_view name, std::optional<std::uint64_t> value);
  // "page" (default 0) and "size" (default 10, at most 50).
  Query& add_page(std::optional<std::uint64_t> page, std::optional<std::uint64_t> size);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The page size a list call asks for: 10 by default, at most 50.
std::uint64_t page_size(std::optional<std::uint64_t> size);

}  // namespace zembric::platform_mcp
