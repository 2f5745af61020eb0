#pragma once
// HKDF with HMAC-SHA256 (RFC 5869): extract, then expand.

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/secure_bytes.hpp"

namespace zembric::core {

// `length` bytes of output keying material. An empty salt is the RFC's default
// salt (32 zero bytes). Throws util::Error "HKDF expand failed" when `length`
// is 0 or more than 255 × 32 bytes.
util::SecureBytes hkdf_sha256(std::span<const std::uint8_t> input_key_material,
                              std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> info, std::size_t length);

}  // namespace zembric::core
