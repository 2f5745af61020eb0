#pragma once
// The device identity: one long-lived Ed25519 key pair per installation,
// kept in "device.key" in the product folder. Its public key is registered
// with the service; its secret key signs the enrolment proof and the
// handshake keys of every delegation.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/fixed_secret.hpp"

namespace zembric::core {

inline constexpr std::string_view kDeviceKeyFileName = "device.key";
// Public key, then the secret key: 32 + 64 raw bytes, nothing else.
inline constexpr std::size_t kDeviceKeyFileBytes = 96;

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct DeviceKeyPair {
  // libsodium's layout: the 32-byte seed followed by the 32-byte public key.
  // Wiped when the value goes.
  FixedSecret<64> secret_key;
  Ed25519PublicKey public_key{};

  // The 32-byte seed the whole pair derives from.
  std::span<const std::uint8_t, 32> seed() const noexcept { return secret_key.span().first<32>(); }
};

// Reads device.key from the product folder (created when missing), or makes a
// new pair and stores it when the file does not exist. Reads the file on every
// call. Only a missing file leads to a new identity: any other failure is an
// error, never a replacement. A new file is written 0600 under a temporary
// name and installed without replacing anything, so when several processes
// create the key at once exactly one pair is kept and all of them return it.
// Errors (util::Error, the operating system's error as cause where there is
// one): "failed to initialise libsodium", the product folder's error
// unchanged, "reading device key file", "writing device key file",
// "device key file corrupt (expected 96 bytes, got {})".
DeviceKeyPair load_or_create_device_key();

// A pure Ed25519 (RFC 8032) detached signature of `message`.
Ed25519Signature sign_with_device_key(std::span<const std::uint8_t, 64> secret_key,
                                      std::span<const std::uint8_t> message);

// Whether `signature` is a valid Ed25519 signature of `message` by `public_key`.
bool verify_device_signature(std::span<const std::uint8_t, 32> public_key,
                             std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t, 64> signature);

}  // namespace zembric::core
