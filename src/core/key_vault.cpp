/*
 * Makes, serialises and reopens a passphrase vault for an X25519 key pair. Creation draws the
 * keys, salt and nonce at random, derives a vault key from the passphrase with Argon2id and seals
 * the secret key under it. Unlocking repeats the derivation with the salt and costs kept in the
 * blob, so these must stay unchanged beside the sealed secret. The escrow variant also seals the
 * secret key to a second public key, whose owner can recover it without the passphrase. The
 * user-level functions add JSON and base64url around these steps.
 */
#include "core/key_vault.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "core/crypto_init.hpp"
#include "core/sealed_box.hpp"
#include "json/io.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::core {
namespace {

// The sizes 16 and 24 are written as literals in the arrays, spans and length checks below; the
// build stops if libsodium's own sizes ever differ.
static_assert(crypto_pwhash_argon2id_SALTBYTES == 16);
static_assert(crypto_secretbox_NONCEBYTES == 24);

// A vault field's bytes; any decoding failure has one message.
util::Bytes decode_vault_field(std::string_view text) {
  return util::with_context("key vault: base64 decode failed",
                            [&] { return util::decode_base64url(text); });
}

// A stored public key that is not the one of the recovered secret key would
// make everything sealed to it unreadable with this vault.
void check_public_key_matches(std::span<const std::uint8_t, 32> public_key,
                              const FixedSecret<32>& secret_key) {
  // The secret box covers just the secret key, so its tag says nothing about the public key stored
  // beside it. Recomputing the public key from the secret one ties the two together.
  X25519PublicKey derived{};
  crypto_scalarmult_base(derived.data(), secret_key.data());
  if (sodium_memcmp(derived.data(), public_key.data(), 32) != 0) {
    throw util::Error("key vault: public key does not match the recovered secret key");
  }
}

}  // namespace

FixedSecret<32> derive_vault_key_argon2id(std::string_view passphrase,
                                          std::span<const std::uint8_t, 16> salt, std::uint64_t ops,
                                          std::uint64_t mem) {
  // Both limits are inclusive: 16 passes are accepted, 17 are refused. Checking here means no
  // memory is claimed for a refused vault.
  if (ops > kMaxArgon2idOps) {
    throw util::Error(
        fmt::format("key vault: Argon2id operations limit {} is above the maximum of {}", ops,
                    kMaxArgon2idOps));
  }
  if (mem > kMaxArgon2idMem) {
    throw util::Error(
        fmt::format("key vault: Argon2id memory limit {} bytes is above the maximum of {}", mem,
                    kMaxArgon2idMem));
  }
  FixedSecret<32> key;
  // libsodium wants a pointer even for an empty passphrase.
  const char* password = passphrase.empty() ? "" : passphrase.data();
  // The result depends on passphrase, salt, ops and mem together, so a change to one of them gives
  // a different key. The cap on mem (2^30) also keeps the cast from truncating where size_t has 32
  // bits.
  if (crypto_pwhash(key.data(), key.size(), password, passphrase.size(), salt.data(), ops,
                    static_cast<std::size_t>(mem), crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw util::Error("key vault: Argon2id key derivation failed (out of memory?)");
  }
  return key;
}

KeyVaultAndKeyPair create_key_vault_with_params(std::string_view passphrase, std::uint64_t ops,
                                                std::uint64_t mem) {
  init_crypto_library();
  KeyVaultAndKeyPair out;
  // Written straight into the result, so the secret key never sits in a plain buffer that nobody
  // wipes.
  crypto_box_keypair(out.key_pair.public_key.data(), out.key_pair.secret_key.data());

  std::array<std::uint8_t, 16> salt{};
  // A fresh salt gives two vaults with the same passphrase different vault keys.
  randombytes_buf(salt.data(), salt.size());
  const FixedSecret<32> vault_key = derive_vault_key_argon2id(passphrase, salt, ops, mem);

  std::array<std::uint8_t, 24> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  // 16 bytes of tag plus the 32 bytes of the secret key.
  std::array<std::uint8_t, 48> sealed{};
  crypto_secretbox_easy(sealed.data(), out.key_pair.secret_key.data(), 32, nonce.data(),
                        vault_key.data());

  out.vault.version = 1;
  out.vault.public_key = util::encode_base64url(out.key_pair.public_key);
  out.vault.kdf_salt = util::encode_base64url(salt);
  // The costs actually used are recorded, not the defaults, so a vault still opens after
  // kVaultArgon2idCost is changed.
  out.vault.kdf_ops = ops;
  out.vault.kdf_mem = mem;
  out.vault.nonce = util::encode_base64url(nonce);
  out.vault.sealed_secret = util::encode_base64url(sealed);
  return out;
}

KeyVaultAndPublicKey create_key_vault(std::string_view passphrase, Argon2idCost cost) {
  KeyVaultAndKeyPair created = create_key_vault_with_params(passphrase, cost.ops, cost.mem);
  // Just the public half is copied out; the secret key is wiped when `created` goes at the end of
  // this function.
  return {std::move(created.vault), created.key_pair.public_key};
}

KeyVaultWithEscrowCopy create_key_vault_with_escrow_copy(
    std::string_view passphrase, std::span<const std::uint8_t, 32> escrow_public_key,
    std::uint64_t ops, std::uint64_t mem) {
  KeyVaultAndKeyPair created = create_key_vault_with_params(passphrase, ops, mem);
  KeyVaultWithEscrowCopy out;
  // 32 bytes of key plus 48 of sealed-box overhead fill the 80-byte escrow_copy exactly. The copy
  // below has no bounds check, so these sizes must change together.
  const util::Bytes copy = seal_box(created.key_pair.secret_key.span(), escrow_public_key);
  std::copy(copy.begin(), copy.end(), out.escrow_copy.begin());
  out.vault = std::move(created.vault);
  out.public_key = created.key_pair.public_key;
  return out;
}

X25519PublicKey key_vault_public_key(const KeyVaultBlob& vault) {
  const util::Bytes bytes = decode_vault_field(vault.public_key);
  // The text may decode to any length; without this check a longer one would be copied past the
  // end of the 32-byte key.
  if (bytes.size() != 32) throw util::Error("key vault: malformed public key");
  X25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

FixedSecret<32> unlock_key_vault(const KeyVaultBlob& vault, std::string_view passphrase) {
  init_crypto_library();
  const util::Bytes salt = decode_vault_field(vault.kdf_salt);
  // Must come before the fixed-size span below, which is undefined behaviour over a buffer of
  // another length.
  if (salt.size() != 16) throw util::Error("key vault: malformed Argon2id salt");
  const FixedSecret<32> vault_key = derive_vault_key_argon2id(
      passphrase, std::span<const std::uint8_t, 16>(salt.data(), 16), vault.kdf_ops, vault.kdf_mem);

  const util::Bytes nonce = decode_vault_field(vault.nonce);
  // The open call takes the nonce as a bare pointer and reads 24 bytes from it, whatever the
  // buffer holds.
  if (nonce.size() != 24) throw util::Error("key vault: malformed nonce");
  const util::Bytes sealed = decode_vault_field(vault.sealed_secret);

  constexpr const char* kWrongPassphrase = "key vault: wrong passphrase or corrupt blob";
  // Keeps the subtraction below from wrapping: 10 - 16 in size_t would ask for an enormous buffer.
  if (sealed.size() < crypto_secretbox_MACBYTES) throw util::Error(kWrongPassphrase);
  util::SecureBytes plaintext(sealed.size() - crypto_secretbox_MACBYTES);
  // The tag is verified before anything is decrypted. A wrong passphrase gives a wrong key and
  // fails just like altered data, hence the shared message.
  if (crypto_secretbox_open_easy(plaintext.data(), sealed.data(), sealed.size(), nonce.data(),
                                 vault_key.data()) != 0) {
    throw util::Error(kWrongPassphrase);
  }
  // Reached when the tag is right but the content is not a key: 40 sealed bytes, for example,
  // leave 24.
  if (plaintext.size() != 32) {
    throw util::Error("key vault: recovered secret key has the wrong length");
  }
  return FixedSecret<32>(std::span<const std::uint8_t, 32>(plaintext.data(), 32));
}

util::Bytes open_sealed_with_key_vault(const KeyVaultBlob& vault, std::string_view passphrase,
                                       std::span<const std::uint8_t> sealed) {
  X25519KeyPair pair;
  // Read first because it is cheap: a malformed public key fails before the slow derivation
  // starts.
  pair.public_key = key_vault_public_key(vault);
  pair.secret_key = unlock_key_vault(vault, passphrase);
  // Opening a sealed box uses both halves of the pair, so a wrong public key would otherwise
  // surface as a corrupt ciphertext.
  check_public_key_matches(pair.public_key, pair.secret_key);
  return open_box(sealed, pair);
}

std::string write_key_vault_blob_json(const KeyVaultBlob& vault) {
  return json::write_text(vault);
}

X25519KeyPair unlock_user_vault_json(std::string_view vault_json, std::string_view passphrase) {
  const KeyVaultBlob vault = util::with_context(
      "user vault: parse key blob", [&] { return json::read_text<KeyVaultBlob>(vault_json); });
  X25519KeyPair pair;
  pair.public_key = key_vault_public_key(vault);
  pair.secret_key = unlock_key_vault(vault, passphrase);
  check_public_key_matches(pair.public_key, pair.secret_key);
  return pair;
}

UserVaultSetup setup_user_vault(std::string_view passphrase, std::string_view escrow_public_key_b64,
                                std::uint64_t ops, std::uint64_t mem) {
  const X25519PublicKey escrow = util::with_context("user vault: invalid escrow public key", [&] {
    return decode_vault_public_key(escrow_public_key_b64);
  });
  KeyVaultWithEscrowCopy created = create_key_vault_with_escrow_copy(passphrase, escrow, ops, mem);

  // The vault is only handed out once it is known to open with the passphrase.
  UserVaultSetup setup;
  setup.key_pair.public_key = created.public_key;
  // Runs Argon2id a second time, so setup takes about twice as long as a single unlock.
  setup.key_pair.secret_key = unlock_key_vault(created.vault, passphrase);
  check_public_key_matches(setup.key_pair.public_key, setup.key_pair.secret_key);

  setup.vault_json = util::with_context("user vault: serialise key blob",
                                        [&] { return write_key_vault_blob_json(created.vault); });
  setup.public_key_b64 = util::encode_base64url(created.public_key);
  setup.escrow_sealed_secret_b64 = util::encode_base64url(created.escrow_copy);
  return setup;
}

}  // namespace zembric::core
