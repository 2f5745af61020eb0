#pragma once
// Instants in IPC results: RFC 3339 in UTC with the fewest fraction digits
// (0, 3, 6 or 9) that show the value exactly; any offset is read.

#include "json/util_codecs.hpp"
#include "util/time.hpp"

namespace zembric::ipc {

using UtcTimestamp = util::Timestamp;
using util::parse_rfc3339;

}  // namespace zembric::ipc
