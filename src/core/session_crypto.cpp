#include "core/session_crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "core/crypto_init.hpp"
#include "core/hkdf.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::core {
namespace {

static_assert(crypto_box_BEFORENMBYTES == 32 && crypto_secretbox_KEYBYTES == 32);
static_assert(crypto_secretbox_NONCEBYTES == kEnvelopeNonceBytes);
static_assert(crypto_secretbox_MACBYTES + kEnvelopeNonceBytes == kEnvelopeOverheadBytes);

template <std::size_t N>
std::array<std::uint8_t, N> decode_fixed(std::string_view text, const char* context,
                                         const char* length_message) {
  const util::Bytes bytes =
      util::with_context(context, [&] { return util::decode_base64url(text); });
  if (bytes.size() != N) throw util::Error(length_message);
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

template <std::size_t N>
void append(util::Bytes& message, std::span<const std::uint8_t, N> part) {
  message.insert(message.end(), part.begin(), part.end());
}

util::Bytes delegation_request_message(DelegationIdBytes delegation_id,
                                       std::span<const std::uint8_t, 32> user_eph_pub) {
  util::Bytes message;
  message.reserve(48);
  append(message, delegation_id);
  append(message, user_eph_pub);
  return message;
}

util::Bytes handshake_reply_message(DelegationIdBytes delegation_id,
                                    std::span<const std::uint8_t, 32> donor_eph_pub,
                                    std::span<const std::uint8_t, 32> user_eph_pub) {
  util::Bytes message;
  message.reserve(80);
  append(message, delegation_id);
  append(message, donor_eph_pub);
  append(message, user_eph_pub);
  return message;
}

}  // namespace

X25519KeyPair generate_x25519_key_pair() {
  init_crypto_library();
  X25519KeyPair pair;
  crypto_box_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

SessionKeyBytes derive_session_key(const X25519KeyPair& own,
                                   std::span<const std::uint8_t, 32> peer_public_key,
                                   DelegationIdBytes delegation_id,
                                   std::span<const std::uint8_t, 32> user_eph_pub,
                                   std::span<const std::uint8_t, 32> donor_eph_pub) {
  // Wiped on every way out.
  FixedSecret<32> shared;
  if (crypto_box_beforenm(shared.data(), peer_public_key.data(), own.secret_key.data()) != 0) {
    // A low-order peer key would give every party the same all-zero secret.
    throw util::Error("X25519 key agreement failed: the peer public key is not acceptable");
  }
  std::array<std::uint8_t, 80> info{};
  std::copy(delegation_id.begin(), delegation_id.end(), info.begin());
  std::copy(user_eph_pub.begin(), user_eph_pub.end(), info.begin() + 16);
  std::copy(donor_eph_pub.begin(), donor_eph_pub.end(), info.begin() + 48);
  const util::SecureBytes okm =
      hkdf_sha256(shared.span(), util::bytes_of(kSessionKeySalt), info, 32);
  return SessionKeyBytes(std::span<const std::uint8_t, 32>(okm.data(), 32));
}

SessionKey derive_user_side_session_key(const X25519KeyPair& user_eph,
                                        std::string_view donor_eph_pub_b64,
                                        DelegationIdBytes task_id) {
  const X25519PublicKey donor_eph_pub =
      util::with_context("parsing donor_eph_pub for session key derivation",
                         [&] { return decode_x25519_public_key_b64(donor_eph_pub_b64); });
  SessionKey session;
  session.key = util::with_context("user-side session key derivation", [&] {
    return derive_session_key(user_eph, donor_eph_pub, task_id, user_eph.public_key, donor_eph_pub);
  });
  session.user_eph_pub = user_eph.public_key;
  session.donor_eph_pub = donor_eph_pub;
  std::copy(task_id.begin(), task_id.end(), session.task_id.begin());
  return session;
}

util::Bytes seal_envelope(std::span<const std::uint8_t, 32> key,
                          std::span<const std::uint8_t> plaintext) {
  // Idempotent; randombytes works even when it reports failure.
  (void)sodium_init();
  util::Bytes envelope(plaintext.size() + kEnvelopeOverheadBytes);
  randombytes_buf(envelope.data(), kEnvelopeNonceBytes);
  crypto_secretbox_easy(envelope.data() + kEnvelopeNonceBytes, plaintext.data(), plaintext.size(),
                        envelope.data(), key.data());
  return envelope;
}

util::Bytes open_envelope(std::span<const std::uint8_t, 32> key,
                          std::span<const std::uint8_t> envelope) {
  if (envelope.size() <= kEnvelopeNonceBytes) throw util::Error("ciphertext too short");
  const std::size_t boxed = envelope.size() - kEnvelopeNonceBytes;
  if (boxed < crypto_secretbox_MACBYTES) {
    throw util::Error("decryption failed — authentication tag mismatch");
  }
  util::Bytes plaintext(boxed - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plaintext.data(), envelope.data() + kEnvelopeNonceBytes, boxed,
                                 envelope.data(), key.data()) != 0) {
    throw util::Error("decryption failed — authentication tag mismatch");
  }
  return plaintext;
}

Ed25519Signature sign_delegation_request(std::span<const std::uint8_t, 64> device_secret_key,
                                         DelegationIdBytes delegation_id,
                                         std::span<const std::uint8_t, 32> user_eph_pub) {
  return sign_with_device_key(device_secret_key,
                              delegation_request_message(delegation_id, user_eph_pub));
}

Ed25519Signature sign_handshake_reply(std::span<const std::uint8_t, 64> device_secret_key,
                                      DelegationIdBytes delegation_id,
                                      std::span<const std::uint8_t, 32> donor_eph_pub,
                                      std::span<const std::uint8_t, 32> user_eph_pub) {
  return sign_with_device_key(device_secret_key,
                              handshake_reply_message(delegation_id, donor_eph_pub, user_eph_pub));
}

bool verify_delegation_request(std::span<const std::uint8_t, 32> user_device_public_key,
                               DelegationIdBytes delegation_id,
                               std::span<const std::uint8_t, 32> user_eph_pub,
                               std::span<const std::uint8_t, 64> user_sig) {
  return verify_device_signature(user_device_public_key,
                                 delegation_request_message(delegation_id, user_eph_pub), user_sig);
}

bool verify_handshake_reply(std::span<const std::uint8_t, 32> donor_device_public_key,
                            DelegationIdBytes delegation_id,
                            std::span<const std::uint8_t, 32> donor_eph_pub,
                            std::span<const std::uint8_t, 32> user_eph_pub,
                            std::span<const std::uint8_t, 64> donor_sig) {
  return verify_device_signature(
      donor_device_public_key, handshake_reply_message(delegation_id, donor_eph_pub, user_eph_pub),
      donor_sig);
}

X25519PublicKey decode_x25519_public_key_b64(std::string_view text) {
  return decode_fixed<32>(text, "base64-decoding ephemeral public key",
                          "invalid X25519 public key length (expected 32 bytes)");
}

Ed25519PublicKey decode_ed25519_public_key_b64(std::string_view text) {
  return decode_fixed<32>(text, "base64-decoding device public key",
                          "invalid ed25519 public key length");
}

Ed25519Signature decode_ed25519_signature_b64(std::string_view text) {
  constexpr const char* kLengthMessage = "invalid ed25519 signature length (expected 64 bytes)";
  auto signature = decode_fixed<64>(text, "base64-decoding signature", kLengthMessage);
  // The scalar half of a canonical signature is below 2^253: the three top
  // bits of its last byte are clear.
  if (signature[63] >= 32) throw util::Error(kLengthMessage);
  return signature;
}

}  // namespace zembric::core
