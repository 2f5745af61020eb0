#include "http/id_path.hpp"

#include <fmt/format.h>

#include "util/error.hpp"

namespace zembric::http {

namespace {

bool is_canonical_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string path_with_id(std::string_view prefix, const CanonicalId& id, std::string_view suffix) {
  if (!is_canonical_id(id)) {
    // The text may be anything a peer sent: show its length, not its bytes.
    throw util::Error(
        fmt::format("id of {} characters is not a canonical UUID; refusing to put it in "
                    "the path {}{{id}}{}",
                    id.size(), prefix, suffix));
  }
  return fmt::format("{}{}{}", prefix, id, suffix);
}

}  // namespace zembric::http
