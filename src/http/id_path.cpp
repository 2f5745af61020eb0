#include "http/id_path.hpp"

#include <fmt/format.h>

namespace zembric::http {

std::string path_with_id(std::string_view prefix, const util::Uuid& id, std::string_view suffix) {
  return fmt::format("{}{}{}", prefix, id.to_string(), suffix);
}

}  // namespace zembric::http
