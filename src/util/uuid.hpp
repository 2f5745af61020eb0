#pragma once
// UUIDs: 16 bytes in the order of their text form (the first byte is the first
// two hex digits), written as 36-character lower-case hyphenated text.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zembric::util {

class Uuid {
 public:
  using ByteArray = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() noexcept = default;
  constexpr explicit Uuid(const ByteArray& bytes) noexcept : bytes_(bytes) {}

  // Reads the standard text forms: hyphenated 8-4-4-4-12 (36 characters),
  // 32 hex digits, the hyphenated form in braces, and `urn:uuid:` followed by
  // the hyphenated form (prefix in either case); hex digits in either case.
  // Anything else throws util::Error "invalid UUID text `...`: <what is wrong>".
  static Uuid parse(std::string_view text);

  // A random (version 4) UUID from the operating system's random source.
  static Uuid v4();
  // A name-based (version 5, SHA-1) UUID of name within namespace_id.
  static Uuid v5(const Uuid& namespace_id, std::string_view name);

  // The namespaces of RFC 4122 appendix C.
  static constexpr Uuid namespace_dns() noexcept {
    return from_hex("6ba7b8109dad11d180b400c04fd430c8");
  }
  static constexpr Uuid namespace_url() noexcept {
    return from_hex("6ba7b8119dad11d180b400c04fd430c8");
  }
  static constexpr Uuid namespace_oid() noexcept {
    return from_hex("6ba7b8129dad11d180b400c04fd430c8");
  }
  static constexpr Uuid namespace_x500() noexcept {
    return from_hex("6ba7b8149dad11d180b400c04fd430c8");
  }

  // The 16 bytes in text order, as signatures and key derivations take them.
  constexpr const ByteArray& bytes() const noexcept { return bytes_; }
  // The version nibble (4 for v4, 5 for v5, 0 for nil).
  constexpr int version() const noexcept { return bytes_[6] >> 4; }
  constexpr bool is_nil() const noexcept { return *this == Uuid(); }

  // 36 lower-case characters, hyphenated 8-4-4-4-12.
  std::string to_string() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;

 private:
  // For the constants above only: 32 valid lower-case hex digits.
  static constexpr Uuid from_hex(std::string_view hex) noexcept {
    ByteArray bytes{};
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < 16; ++i) {
      bytes[i] = static_cast<std::uint8_t>((value(hex[2 * i]) << 4) | value(hex[2 * i + 1]));
    }
    return Uuid(bytes);
  }

  ByteArray bytes_{};
};

}  // namespace zembric::util

template <>
struct std::hash<zembric::util::Uuid> {
  std::size_t operator()(const zembric::util::Uuid& id) const noexcept;
};
