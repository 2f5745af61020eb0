#pragma once
// The user's long-lived X25519 key pair in a passphrase vault: a JSON record
// whose secret key is sealed (secret box) under a key derived from the
// passphrase with Argon2id v1.3. The service stores the vault's JSON text, so
// the pair can be restored on any machine; the escrow key's own vault has the
// same form.
//
// Argon2id takes about a second and kdf_mem bytes of memory on the calling
// thread: from a coroutine, run every function that derives a vault key
// (derive_vault_key_argon2id, create_key_vault*, unlock_key_vault,
// open_sealed_with_key_vault, unlock_user_vault_json, setup_user_vault)
// through async::run_blocking.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/fixed_secret.hpp"
#include "core/session_crypto.hpp"
#include "json/record.hpp"

namespace zembric::core {

struct KeyVaultBlob {
  std::uint8_t version = 1;   // always written as 1, never examined
  std::string public_key;     // base64url, 32 bytes
  std::string kdf_salt;       // base64url, 16 bytes
  std::uint64_t kdf_ops = 0;  // Argon2id passes
  std::uint64_t kdf_mem = 0;  // Argon2id memory in bytes
  std::string nonce;          // base64url, 24 bytes
  std::string sealed_secret;  // base64url, 48 bytes: tag, then the sealed secret key

  bool operator==(const KeyVaultBlob&) const = default;
};

constexpr auto describe_record(std::type_identity<KeyVaultBlob>) {
  return json::record<KeyVaultBlob>("KeyVaultBlob", json::field("version", &KeyVaultBlob::version),
                                    json::field("public_key", &KeyVaultBlob::public_key),
                                    json::field("kdf_salt", &KeyVaultBlob::kdf_salt),
                                    json::field("kdf_ops", &KeyVaultBlob::kdf_ops),
                                    json::field("kdf_mem", &KeyVaultBlob::kdf_mem),
                                    json::field("nonce", &KeyVaultBlob::nonce),
                                    json::field("sealed_secret", &KeyVaultBlob::sealed_secret));
}

struct Argon2idCost {
  std::uint64_t ops = 0;
  std::uint64_t mem = 0;  // bytes; libsodium counts whole KiB
};

// What every vault is made with.
inline constexpr Argon2idCost kVaultArgon2idCost{3, 268435456};
// The most a stored vault may ask for: a vault text comes from the service,
// and unbounded costs would let it pin a machine for hours or exhaust memory.
inline constexpr std::uint64_t kMaxArgon2idOps = 16;
inline constexpr std::uint64_t kMaxArgon2idMem = 1073741824;

// The 32-byte vault key. Throws util::Error "key vault: Argon2id operations
// limit {} is above the maximum of 16" or "key vault: Argon2id memory limit {}
// bytes is above the maximum of 1073741824" before deriving anything, and
// "key vault: Argon2id key derivation failed (out of memory?)" when libsodium
// refuses (ops 0, mem below 8192, no memory).
FixedSecret<32> derive_vault_key_argon2id(std::string_view passphrase,
                                          std::span<const std::uint8_t, 16> salt, std::uint64_t ops,
                                          std::uint64_t mem);

struct KeyVaultAndKeyPair {
  KeyVaultBlob vault;
  X25519KeyPair key_pair;
};
struct KeyVaultAndPublicKey {
  KeyVaultBlob vault;
  X25519PublicKey public_key{};
};
struct KeyVaultWithEscrowCopy {
  KeyVaultBlob vault;
  X25519PublicKey public_key{};
  std::array<std::uint8_t, 80> escrow_copy{};  // the secret key sealed to the escrow key
};

// A new key pair and its vault. Errors: "failed to initialise libsodium" and
// those of derive_vault_key_argon2id.
KeyVaultAndKeyPair create_key_vault_with_params(std::string_view passphrase, std::uint64_t ops,
                                                std::uint64_t mem);

// A new vault with kVaultArgon2idCost (unless a test passes a cheaper cost);
// the secret key exists only inside the vault.
KeyVaultAndPublicKey create_key_vault(std::string_view passphrase,
                                      Argon2idCost cost = kVaultArgon2idCost);

// A new vault and the escrow copy of its secret key; the secret key itself is
// not returned.
KeyVaultWithEscrowCopy create_key_vault_with_escrow_copy(
    std::string_view passphrase, std::span<const std::uint8_t, 32> escrow_public_key,
    std::uint64_t ops, std::uint64_t mem);

// The vault's public key. Throws util::Error "key vault: base64 decode
// failed" or "key vault: malformed public key".
X25519PublicKey key_vault_public_key(const KeyVaultBlob& vault);

// The secret key sealed in the vault. Throws util::Error, in the order of the
// checks: "failed to initialise libsodium"; "key vault: base64 decode failed"
// or "key vault: malformed Argon2id salt"; the derivation's errors; "key
// vault: base64 decode failed" or "key vault: malformed nonce"; "key vault:
// base64 decode failed" (sealed secret); "key vault: wrong passphrase or
// corrupt blob"; "key vault: recovered secret key has the wrong length".
FixedSecret<32> unlock_key_vault(const KeyVaultBlob& vault, std::string_view passphrase);

// Unlocks the vault and opens a sealed box to its key pair. Besides the
// errors above: "key vault: public key does not match the recovered secret
// key" and the sealed-box error.
util::Bytes open_sealed_with_key_vault(const KeyVaultBlob& vault, std::string_view passphrase,
                                       std::span<const std::uint8_t> sealed);

// Compact JSON, members in declaration order.
std::string write_key_vault_blob_json(const KeyVaultBlob& vault);

// The key pair of a vault given as JSON text. Throws util::Error "user vault:
// parse key blob" (over the reader's error), the errors of
// key_vault_public_key and unlock_key_vault, and "key vault: public key does
// not match the recovered secret key".
X25519KeyPair unlock_user_vault_json(std::string_view vault_json, std::string_view passphrase);

struct UserVaultSetup {
  std::string vault_json;
  std::string public_key_b64;
  std::string escrow_sealed_secret_b64;
  X25519KeyPair key_pair;  // the secret key as recovered by re-opening the new vault
};

// Makes the user's key pair, its vault and the escrow copy, and checks that
// the new vault opens with the passphrase. Throws util::Error "user vault:
// invalid escrow public key" (over the decoding error, before any key is
// made), the creation and unlocking errors, and "user vault: serialise key
// blob".
UserVaultSetup setup_user_vault(std::string_view passphrase, std::string_view escrow_public_key_b64,
                                std::uint64_t ops, std::uint64_t mem);

}  // namespace zembric::core
