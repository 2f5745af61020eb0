#pragma once
// The cryptography of a delegation between the user daemon and the donor
// daemon: ephemeral X25519 key pairs signed with each side's device key, one
// 32-byte session key derived on both sides, and envelopes sealed under it.
//
// Envelope layout: a random 24-byte nonce, then libsodium's secret-box output
// (XSalsa20-Poly1305: 16-byte tag, then the ciphertext); 40 bytes longer than
// the plaintext, carried as base64url without padding.
//
// Everything here is a pure function of its arguments (plus the random source
// for nonces and keys) and may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/device_key.hpp"
#include "core/fixed_secret.hpp"
#include "util/bytes.hpp"

namespace zembric::core {

using X25519PublicKey = std::array<std::uint8_t, 32>;
using DelegationIdBytes = std::span<const std::uint8_t, 16>;
using SessionKeyBytes = FixedSecret<32>;

inline constexpr std::size_t kEnvelopeNonceBytes = 24;
inline constexpr std::size_t kEnvelopeOverheadBytes = 40;  // nonce and tag
// The HKDF salt of the session-key derivation.
inline constexpr std::string_view kSessionKeySalt = "qtunnel-kdf-s0x9";

// The handshake's ephemeral pairs and the user's own encryption key pair.
// The secret key is wiped when the value goes.
struct X25519KeyPair {
  X25519PublicKey public_key{};
  FixedSecret<32> secret_key;
};

// A fresh random pair (libsodium crypto_box_keypair). Initialises libsodium;
// throws util::Error "failed to initialise libsodium" when that fails.
X25519KeyPair generate_x25519_key_pair();

// The user side's record of an established session key.
struct SessionKey {
  SessionKeyBytes key;
  X25519PublicKey user_eph_pub{};
  X25519PublicKey donor_eph_pub{};
  std::array<std::uint8_t, 16> task_id{};  // the id that went into the derivation
};

// The session key both sides derive: libsodium's precomputed box key of the
// own secret key and the peer's public key (X25519, then HSalsa20), as input
// of HKDF-SHA256 with kSessionKeySalt and the 80-byte info delegation id, user
// ephemeral key, donor ephemeral key. A peer key that libsodium refuses (a
// low-order point, giving an all-zero shared secret) fails the derivation
// with "X25519 key agreement failed: the peer public key is not acceptable";
// "HKDF expand failed" is the other possible error.
SessionKeyBytes derive_session_key(const X25519KeyPair& own,
                                   std::span<const std::uint8_t, 32> peer_public_key,
                                   DelegationIdBytes delegation_id,
                                   std::span<const std::uint8_t, 32> user_eph_pub,
                                   std::span<const std::uint8_t, 32> donor_eph_pub);

// The user side of a handshake reply: decodes `donor_eph_pub_b64` (errors
// under "parsing donor_eph_pub for session key derivation") and derives with
// the reply's task id (errors under "user-side session key derivation"). The
// reply's donor signature is not examined here (see verify_handshake_reply).
SessionKey derive_user_side_session_key(const X25519KeyPair& user_eph,
                                        std::string_view donor_eph_pub_b64,
                                        DelegationIdBytes task_id);

// nonce | secret box of `plaintext` under `key`. Never fails.
util::Bytes seal_envelope(std::span<const std::uint8_t, 32> key,
                          std::span<const std::uint8_t> plaintext);

// The plaintext of an envelope. Throws util::Error "ciphertext too short" for
// 24 bytes or fewer, "decryption failed — authentication tag mismatch" when it
// does not authenticate under `key`.
util::Bytes open_envelope(std::span<const std::uint8_t, 32> key,
                          std::span<const std::uint8_t> envelope);

// The user's signature over delegation id | user ephemeral key (48 bytes).
Ed25519Signature sign_delegation_request(std::span<const std::uint8_t, 64> device_secret_key,
                                         DelegationIdBytes delegation_id,
                                         std::span<const std::uint8_t, 32> user_eph_pub);

// The donor's signature over delegation id | donor ephemeral key | user
// ephemeral key (80 bytes; note the order differs from the derivation info).
Ed25519Signature sign_handshake_reply(std::span<const std::uint8_t, 64> device_secret_key,
                                      DelegationIdBytes delegation_id,
                                      std::span<const std::uint8_t, 32> donor_eph_pub,
                                      std::span<const std::uint8_t, 32> user_eph_pub);

// The checks of the two signatures above against the signer's device public
// key. The handshake does not call them today: the service gives neither side
// the peer's device key. They are the place where verification goes once it
// does.
bool verify_delegation_request(std::span<const std::uint8_t, 32> user_device_public_key,
                               DelegationIdBytes delegation_id,
                               std::span<const std::uint8_t, 32> user_eph_pub,
                               std::span<const std::uint8_t, 64> user_sig);
bool verify_handshake_reply(std::span<const std::uint8_t, 32> donor_device_public_key,
                            DelegationIdBytes delegation_id,
                            std::span<const std::uint8_t, 32> donor_eph_pub,
                            std::span<const std::uint8_t, 32> user_eph_pub,
                            std::span<const std::uint8_t, 64> donor_sig);

// Strict decoders of keys and signatures that travel as base64url text. A
// text that is not canonical base64url without padding fails under the
// decoder's context ("base64-decoding ephemeral public key", "base64-decoding
// device public key", "base64-decoding signature"); a wrong length fails with
// "invalid X25519 public key length (expected 32 bytes)", "invalid ed25519
// public key length" or "invalid ed25519 signature length (expected 64
// bytes)" — the last also for a signature whose final byte is 32 or more.
// Keys are not checked for being valid curve points.
X25519PublicKey decode_x25519_public_key_b64(std::string_view text);
Ed25519PublicKey decode_ed25519_public_key_b64(std::string_view text);
Ed25519Signature decode_ed25519_signature_b64(std::string_view text);

}  // namespace zembric::core
