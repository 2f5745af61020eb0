#pragma once
// UUIDs as the IPC records carry them: read from any of the four text forms
// (hyphenated, 32 digits, braced, "urn:uuid:"), digits in either case, and
// written as 36 lower-case hyphenated characters. Every IPC record refers to
// UUIDs only through this header.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace zembric::ipc {

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Throws util::Error saying which length, group or character is wrong.
Uuid parse_uuid_text(std::string_view text);

// "67e55044-10b1-426f-9247-bb680e5fe0c8".
std::string uuid_canonical_text(const Uuid& uuid);

}  // namespace zembric::ipc

namespace zembric::json {

template <>
struct Codec<ipc::Uuid> {
  static ipc::Uuid read(Node& node, const ReadContext& context);
  static void write(Writer& writer, const ipc::Uuid& value) {
    writer.string(ipc::uuid_canonical_text(value));
  }
};

}  // namespace zembric::json
