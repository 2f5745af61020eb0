#pragma once
// UUIDs in IPC records: any standard text form in, lower-case hyphenated out.

#include <string>
#include <string_view>

#include "json/util_codecs.hpp"
#include "util/uuid.hpp"

namespace zembric::ipc {

using Uuid = util::Uuid;

inline Uuid parse_uuid_text(std::string_view text) {
  return util::Uuid::parse(text);
}
inline std::string uuid_canonical_text(const Uuid& uuid) {
  return uuid.to_string();
}

}  // namespace zembric::ipc
