#pragma once
// Endpoint paths with an id segment ("/delegations/{id}/durable-result").
// Ids enter paths only as parsed UUIDs in canonical form, so text from a peer
// can never add segments, a query or encoded characters to a path.

#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace zembric::http {

// prefix + the id's lower-case hyphenated text + suffix.
std::string path_with_id(std::string_view prefix, const util::Uuid& id,
                         std::string_view suffix = {});

}  // namespace zembric::http
