/*
 * Seals data to an X25519 public key with libsodium's sealed boxes and opens them with the
 * matching pair. The byte-level seal_box and open_box do the cryptography; the functions ending in
 * _b64 decode keys or ciphertext from base64url, call them and add error context naming the input
 * at fault. A sealed box does not tell who made it.
 */
#include "core/sealed_box.hpp"

#include <sodium.h>

#include <algorithm>

#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::core {

static_assert(crypto_box_SEALBYTES == kSealedBoxOverheadBytes);

util::Bytes seal_box(std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t, 32> recipient) {
  (void)sodium_init();
  // The box is 48 bytes longer than the data: 100 bytes become 148.
  util::Bytes sealed(data.size() + kSealedBoxOverheadBytes);
  crypto_box_seal(sealed.data(), data.data(), data.size(), recipient.data());
  return sealed;
}

util::Bytes open_box(std::span<const std::uint8_t> sealed, const X25519KeyPair& recipient) {
  constexpr const char* kMessage =
      "key vault: sealed-box open failed (corrupt ciphertext or wrong key)";
  // Guards the subtraction below against wrapping. Exactly 48 bytes pass, being the box of empty
  // data.
  if (sealed.size() < kSealedBoxOverheadBytes) throw util::Error(kMessage);
  util::Bytes plaintext(sealed.size() - kSealedBoxOverheadBytes);
  if (crypto_box_seal_open(plaintext.data(), sealed.data(), sealed.size(),
                           recipient.public_key.data(), recipient.secret_key.data()) != 0) {
    throw util::Error(kMessage);
  }
  return plaintext;
}

X25519PublicKey decode_vault_public_key(std::string_view text) {
  const util::Bytes bytes =
      util::with_context("base64 decode", [&] { return util::decode_base64url(text); });
  // The array copy below relies on this length.
  if (bytes.size() != 32) throw util::Error("not a 32-byte X25519 public key");
  X25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string seal_to_escrow_b64(std::span<const std::uint8_t> data,
                               std::string_view escrow_public_key_b64) {
  const X25519PublicKey escrow = util::with_context("escrow seal: invalid escrow public key", [&] {
    return decode_vault_public_key(escrow_public_key_b64);
  });
  return util::encode_base64url(seal_box(data, escrow));
}

SealedForUserAndEscrow seal_to_user_and_escrow_b64(std::span<const std::uint8_t> data,
                                                   std::string_view user_public_key_b64,
                                                   std::string_view escrow_public_key_b64) {
  const X25519PublicKey user = util::with_context("user vault: invalid user public key", [&] {
    return decode_vault_public_key(user_public_key_b64);
  });
  // Both keys are decoded before anything is sealed, so a bad escrow key fails without leaving a
  // copy for the user alone.
  const X25519PublicKey escrow = util::with_context("user vault: invalid escrow public key", [&] {
    return decode_vault_public_key(escrow_public_key_b64);
  });
  // Each call makes its own ephemeral key, so the two ciphertexts differ although the data is the
  // same.
  return {util::encode_base64url(seal_box(data, user)),
          util::encode_base64url(seal_box(data, escrow))};
}

util::Bytes open_sealed_result_b64(const X25519KeyPair& user_keys, std::string_view sealed_b64) {
  const util::Bytes sealed = util::with_context("user vault: invalid sealed result base64",
                                                [&] { return util::decode_base64url(sealed_b64); });
  return open_box(sealed, user_keys);
}

}  // namespace zembric::core
