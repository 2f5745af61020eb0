#pragma once
// Instants in IPC results: RFC 3339 text in UTC ending in "Z", with 3, 6 or 9
// fractional digits only when the sub-second part is not zero (the fewest
// that show it exactly). Reading accepts any RFC 3339 offset.

#include <chrono>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace zembric::ipc {

struct UtcTimestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};
  friend bool operator==(const UtcTimestamp&, const UtcTimestamp&) = default;
};

// "2026-03-01T12:00:00Z", "2026-03-01T12:00:00.250Z".
std::string rfc3339_text(const UtcTimestamp& timestamp);

// Throws util::Error on text that is not an RFC 3339 date-time.
UtcTimestamp parse_rfc3339(std::string_view text);

}  // namespace zembric::ipc

namespace zembric::json {

template <>
struct Codec<ipc::UtcTimestamp> {
  static ipc::UtcTimestamp read(Node& node, const ReadContext& context);
  static void write(Writer& writer, const ipc::UtcTimestamp& value) {
    writer.string(ipc::rfc3339_text(value));
  }
};

}  // namespace zembric::json
