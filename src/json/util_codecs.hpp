#pragma once
// Member values of the shared util types:
//   util::Uuid       written as 36 lower-case hyphenated characters; read from
//                    every standard text form (hyphenated, 32 digits, braces,
//                    urn:uuid:), digits in either case;
//   util::Timestamp  written as RFC 3339 in UTC ending in "Z" with 0, 3, 6 or
//                    9 fraction digits, the fewest that show it exactly; read
//                    from RFC 3339 with any offset, converted to UTC.

#include "json/codec.hpp"
#include "json/debug_text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::json {

template <>
struct Codec<util::Uuid> {
  static util::Uuid read(Node& node, const ReadContext& context);
  static void write(Writer& writer, const util::Uuid& value);
};

template <>
struct Codec<util::Timestamp> {
  static util::Timestamp read(Node& node, const ReadContext& context);
  static void write(Writer& writer, const util::Timestamp& value);
};

template <>
struct DebugText<util::Uuid> {
  static void append(std::string& out, const util::Uuid& value) { out += value.to_string(); }
};

template <>
struct DebugText<util::Timestamp> {
  static void append(std::string& out, const util::Timestamp& value) {
    out += util::format_rfc3339(value);
  }
};

}  // namespace zembric::json
