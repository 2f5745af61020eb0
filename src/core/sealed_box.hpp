#pragma once
// Anonymous sealed boxes (libsodium crypto_box_seal) to an X25519 public key:
// a fresh ephemeral public key (32 bytes), then the XSalsa20-Poly1305 box of
// the message (16-byte tag, then ciphertext); 48 bytes longer than the
// message. Durable task results are sealed to the user's key and to the
// platform's escrow key; they travel as base64url text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/session_crypto.hpp"
#include "util/bytes.hpp"

namespace zembric::core {

inline constexpr std::size_t kSealedBoxOverheadBytes = 48;

// The sealed box of `data` to `recipient`. Never fails.
util::Bytes seal_box(std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t, 32> recipient);

// The message of a sealed box to `recipient`. Throws util::Error "key vault:
// sealed-box open failed (corrupt ciphertext or wrong key)" for a box shorter
// than 48 bytes or one that does not open with the pair.
util::Bytes open_box(std::span<const std::uint8_t> sealed, const X25519KeyPair& recipient);

// Decodes a vault or escrow public key. Throws util::Error "base64 decode"
// (over the decoder's error) or "not a 32-byte X25519 public key".
X25519PublicKey decode_vault_public_key(std::string_view text);

// base64url of the sealed box of `data` to the escrow key given as base64url
// text. Throws util::Error "escrow seal: invalid escrow public key" (over the
// decoding error).
std::string seal_to_escrow_b64(std::span<const std::uint8_t> data,
                               std::string_view escrow_public_key_b64);

struct SealedForUserAndEscrow {
  std::string user;    // base64url of the box to the user's key
  std::string escrow;  // base64url of the box to the escrow key
};

// Two independent sealed boxes of `data`. Throws util::Error "user vault:
// invalid user public key" or "user vault: invalid escrow public key" (over
// the decoding error) before sealing anything.
SealedForUserAndEscrow seal_to_user_and_escrow_b64(std::span<const std::uint8_t> data,
                                                   std::string_view user_public_key_b64,
                                                   std::string_view escrow_public_key_b64);

// Opens a result sealed to the user. Throws util::Error "user vault: invalid
// sealed result base64" (over the decoder's error) or the open_box error.
util::Bytes open_sealed_result_b64(const X25519KeyPair& user_keys, std::string_view sealed_b64);

}  // namespace zembric::core
