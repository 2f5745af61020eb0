#pragma once
// Endpoint paths with an id segment ("/delegations/{id}/durable-result").
// Ids enter paths only in their canonical form — 36 characters, lower-case
// hexadecimal, hyphens at 8, 13, 18 and 23 — so text from a peer can never
// add segments, a query or encoded characters to a path.

#include <string>
#include <string_view>

namespace zembric::http {

// The canonical text form of a parsed id.
// (Becomes util::Uuid once that type exists; the one place to change.)
using CanonicalId = std::string;

// prefix + id + suffix. Throws util::Error when the id is not in canonical
// form — a caller passed unparsed text.
std::string path_with_id(std::string_view prefix, const CanonicalId& id,
                         std::string_view suffix = {});

}  // namespace zembric::http
