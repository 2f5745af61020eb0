#include "core/hkdf.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "util/error.hpp"

namespace zembric::core {
namespace {

constexpr std::size_t kHashBytes = crypto_auth_hmacsha256_BYTES;

// libsodium declares its pointers non-null even for zero lengths.
const std::uint8_t* data_of(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

// Wipes the HMAC state however the function is left.
struct HmacState {
  crypto_auth_hmacsha256_state state;
  ~HmacState() { sodium_memzero(&state, sizeof state); }
};

}  // namespace

util::SecureBytes hkdf_sha256(std::span<const std::uint8_t> input_key_material,
                              std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > 255 * kHashBytes) throw util::Error("HKDF expand failed");

  // Extract: PRK = HMAC(salt, IKM). HMAC pads a key shorter than its block
  // with zeros, so an empty salt already is the RFC's all-zero default.
  util::SecureBytes prk(kHashBytes);
  {
    HmacState hmac;
    crypto_auth_hmacsha256_init(&hmac.state, data_of(salt), salt.size());
    crypto_auth_hmacsha256_update(&hmac.state, data_of(input_key_material),
                                  input_key_material.size());
    crypto_auth_hmacsha256_final(&hmac.state, prk.data());
  }

  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), output = T(1) | T(2) | ...
  util::SecureBytes output(length);
  util::SecureBytes block(kHashBytes);
  std::size_t written = 0;
  for (unsigned counter = 1; written < length; ++counter) {
    HmacState hmac;
    crypto_auth_hmacsha256_init(&hmac.state, prk.data(), prk.size());
    if (counter > 1) crypto_auth_hmacsha256_update(&hmac.state, block.data(), block.size());
    crypto_auth_hmacsha256_update(&hmac.state, data_of(info), info.size());
    const std::uint8_t counter_byte = static_cast<std::uint8_t>(counter);
    crypto_auth_hmacsha256_update(&hmac.state, &counter_byte, 1);
    crypto_auth_hmacsha256_final(&hmac.state, block.data());
    const std::size_t take = std::min(kHashBytes, length - written);
    std::copy_n(block.data(), take, output.data() + written);
    written += take;
  }
  return output;
}

}  // namespace zembric::core
