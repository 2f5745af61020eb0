/*
 * Pins down the byte formats and refusals of the session cryptography: secretbox envelopes,
 * session key derivation, handshake signatures and the decoders for keys and signatures. Where a
 * format matters to the other side, the expected bytes are rebuilt by hand and checked with
 * libsodium directly, so sealing and opening cannot drift together unnoticed. The derivation tests
 * take both ends of one exchange and show that they agree, and that changing the id or the key
 * order breaks the agreement. Failures are compared as chains of messages, outermost first.
 */
#include "core/session_crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "support/error_chain.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/uuid.hpp"

namespace zembric::core {
namespace {

// Filled from libsodium's random generator, so two calls give different keys. The foreign-key
// check below relies on that.
SessionKeyBytes random_key() {
  SessionKeyBytes key;
  randombytes_buf(key.data(), key.size());
  return key;
}

const util::Uuid kDelegation = util::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

TEST(Envelope, HoldsANonceThenTheSecretBoxAndOpensUnderItsKey) {
  const SessionKeyBytes key = random_key();
  const std::string plaintext = "{\"prompt\":\"hello\"}";
  const util::Bytes first = seal_envelope(key, util::bytes_of(plaintext));
  const util::Bytes second = seal_envelope(key, util::bytes_of(plaintext));
  // 40 is the 24-byte nonce plus the 16-byte tag: this 18-byte plaintext becomes 58 bytes.
  EXPECT_EQ(first.size(), plaintext.size() + 40);
  EXPECT_NE(first, second);  // a fresh nonce every time
  EXPECT_EQ(util::bytes_to_string(open_envelope(key, first)), plaintext);
  EXPECT_EQ(util::bytes_to_string(open_envelope(key, second)), plaintext);

  // Bytes 24 onwards are exactly crypto_secretbox_easy's output.
  util::Bytes expected(plaintext.size() + 16);
  // Secretbox output is fixed by key, nonce and plaintext, so sealing again with the nonce at the
  // front of the first envelope must reproduce the rest byte for byte.
  crypto_secretbox_easy(expected.data(), reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                        plaintext.size(), first.data(), key.data());
  EXPECT_EQ(util::Bytes(first.begin() + 24, first.end()), expected);

  // Nothing but nonce and tag, yet a valid envelope: it opens to an empty plaintext and is not
  // mistaken for a cut one.
  const util::Bytes empty = seal_envelope(key, {});
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_TRUE(open_envelope(key, empty).empty());
}

TEST(Envelope, ShortChangedOrForeignEnvelopesAreRefusedWithTheirMessages) {
  const SessionKeyBytes key = random_key();
  const util::Bytes envelope = seal_envelope(key, util::bytes_of(std::string("secret")));
  const std::string too_short = "ciphertext too short";
  const std::string mismatch = "decryption failed — authentication tag mismatch";

  // The envelope is 6 + 40 = 46 bytes, so each length here is a real cut. Up to 24 bytes there is
  // at most a nonce and the text is too short; from 25 on something follows the nonce, and the
  // failure becomes a tag mismatch, even where fewer than 16 bytes are left for the tag.
  for (std::size_t length = 0; length <= 40; ++length) {
    const util::Bytes cut(envelope.begin(), envelope.begin() + std::min(length, envelope.size()));
    if (length == envelope.size()) continue;
    EXPECT_EQ(test::failure_chain([&] { open_envelope(key, cut); }),
              std::vector<std::string>{length <= 24 ? too_short : mismatch})
        << length;
  }
  // Flips one bit at a time through nonce, tag and ciphertext. Bit 13, for example, is byte 1 with
  // mask 0x20.
  for (std::size_t bit = 0; bit < envelope.size() * 8; ++bit) {
    // A new copy each round keeps it to a single flipped bit; changes would otherwise pile up.
    util::Bytes flipped = envelope;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(test::failure_chain([&] { open_envelope(key, flipped); }),
              std::vector<std::string>{mismatch})
        << bit;
  }
  EXPECT_EQ(test::failure_chain([&] { open_envelope(random_key(), envelope); }),
            std::vector<std::string>{mismatch});
}

// The two ephemeral key pairs of one exchange. Both are generated when the object is made, so the
// two sides below work on the same keys for its lifetime.
struct Handshake {
  X25519KeyPair user = generate_x25519_key_pair();
  X25519KeyPair donor = generate_x25519_key_pair();

  // Combines the donor's pair with the user's public key. The last two arguments are the info
  // order, user key before donor key, and are separate from the peer key used for the agreement.
  SessionKeyBytes donor_side(const util::Uuid& id) const {
    return derive_session_key(donor, user.public_key, id.bytes(), user.public_key,
                              donor.public_key);
  }
  // Derives from the opposite pair and takes the donor's public key as base64url text, so decoding
  // is part of this path.
  SessionKey user_side(const util::Uuid& task_id) const {
    return derive_user_side_session_key(user, util::encode_base64url(donor.public_key),
                                        task_id.bytes());
  }
};

TEST(SessionKeyDerivation, BothSidesDeriveTheSameKeyAndEnvelopesCross) {
  const Handshake handshake;
  const SessionKey user = handshake.user_side(kDelegation);
  const SessionKeyBytes donor = handshake.donor_side(kDelegation);
  // Equal keys from opposite pairs show that both functions use the same id and the same info
  // order. The user side also returns the inputs it was derived from, which the next checks
  // compare.
  EXPECT_EQ(user.key, donor);
  EXPECT_EQ(user.user_eph_pub, handshake.user.public_key);
  EXPECT_EQ(user.donor_eph_pub, handshake.donor.public_key);
  EXPECT_EQ(user.task_id, kDelegation.bytes());

  const std::string text = "task envelope";
  // Sealed with the user side's key and opened with the donor side's.
  EXPECT_EQ(
      util::bytes_to_string(open_envelope(donor, seal_envelope(user.key, util::bytes_of(text)))),
      text);
}

TEST(SessionKeyDerivation, TheIdAndTheOrderOfTheKeysAreBoundIntoTheKey) {
  const Handshake handshake;
  const SessionKeyBytes reference = handshake.donor_side(kDelegation);

  util::Uuid::ByteArray other_id = kDelegation.bytes();
  // A single bit of the last byte is enough to give a different id.
  other_id[15] ^= 0x01;
  EXPECT_NE(handshake.donor_side(util::Uuid(other_id)), reference);
  // User and donor keys swapped in the info.
  EXPECT_NE(derive_session_key(handshake.donor, handshake.user.public_key, kDelegation.bytes(),
                               handshake.donor.public_key, handshake.user.public_key),
            reference);

  // A reply whose task id is not the delegation id: the user side's key no
  // longer opens what the donor seals.
  const SessionKey mismatched = handshake.user_side(util::Uuid(other_id));
  EXPECT_NE(mismatched.key, reference);
  // Opening under the mismatched key fails at the tag, so a wrong id shows up as a decryption
  // failure and not as garbled text.
  const util::Bytes sealed = seal_envelope(reference, util::bytes_of(std::string("result")));
  EXPECT_EQ(test::failure_chain([&] { open_envelope(mismatched.key, sealed); }),
            std::vector<std::string>{"decryption failed — authentication tag mismatch"});
}

TEST(SessionKeyDerivation, PeerKeysThatGiveNoSharedSecretAreRefused) {
  const X25519KeyPair own = generate_x25519_key_pair();
  // Points of small order on Curve25519: every party computes the same
  // (all-zero) shared secret with them.
  const std::vector<std::string> low_order = {
      std::string(64, '0'),
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const auto& hex : low_order) {
    const util::Bytes peer_bytes = util::decode_hex(hex);
    X25519PublicKey peer{};
    // The copy is bounded by the decoded bytes, not by the array, so an added entry must be
    // exactly 64 hex digits.
    std::copy(peer_bytes.begin(), peer_bytes.end(), peer.begin());
    EXPECT_EQ(test::failure_chain([&] {
                derive_session_key(own, peer, kDelegation.bytes(), own.public_key, peer);
              }),
              std::vector<std::string>{
                  "X25519 key agreement failed: the peer public key is not acceptable"})
        << hex;
    // The same refusal through the user side gains an outer message. The points are well-formed
    // 32-byte keys, so decoding lets them pass and it is the key agreement that rejects them.
    EXPECT_EQ(test::failure_chain([&] {
                derive_user_side_session_key(own, util::encode_base64url(peer),
                                             kDelegation.bytes());
              }),
              (std::vector<std::string>{
                  "user-side session key derivation",
                  "X25519 key agreement failed: the peer public key is not acceptable"}));
  }
}

TEST(SessionKeyDerivation, AnUnreadableDonorKeyIsNamedInTheUserSideError) {
  const X25519KeyPair own = generate_x25519_key_pair();
  // 42 characters hold 252 bits: 31 bytes and four zero spare bits. The text decodes, and the
  // length check then refuses it.
  const auto chain = test::failure_chain(
      [&] { derive_user_side_session_key(own, std::string(42, 'A'), kDelegation.bytes()); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "parsing donor_eph_pub for session key derivation");
  EXPECT_EQ(chain[1], "invalid X25519 public key length (expected 32 bytes)");
}

TEST(HandshakeSignatures, SignTheirMessagesAndVerifyOnlyOverThem) {
  std::array<std::uint8_t, 32> device_public{};
  FixedSecret<64> device_secret;
  // Ed25519 secret keys in libsodium take 64 bytes, because the public key is stored behind the
  // seed.
  crypto_sign_keypair(device_public.data(), device_secret.data());
  const Handshake handshake;
  const auto& id = kDelegation.bytes();

  const auto user_sig = sign_delegation_request(device_secret, id, handshake.user.public_key);
  // The signed message is the 16 id bytes followed by the 32-byte user key, with no separator or
  // length. Building it here and verifying with libsodium fixes the layout independently of
  // verify_delegation_request.
  util::Bytes user_message(id.begin(), id.end());
  user_message.insert(user_message.end(), handshake.user.public_key.begin(),
                      handshake.user.public_key.end());
  ASSERT_EQ(user_message.size(), 48u);
  EXPECT_EQ(crypto_sign_verify_detached(user_sig.data(), user_message.data(), user_message.size(),
                                        device_public.data()),
            0);
  EXPECT_TRUE(verify_delegation_request(device_public, id, handshake.user.public_key, user_sig));
  // A signature over another key is reported as false, not as an exception.
  EXPECT_FALSE(verify_delegation_request(device_public, id, handshake.donor.public_key, user_sig));

  // Donor key first, then the user key: the reverse of the derivation info.
  const auto donor_sig = sign_handshake_reply(device_secret, id, handshake.donor.public_key,
                                              handshake.user.public_key);
  // 16 + 32 + 32 = 80 bytes.
  util::Bytes donor_message(id.begin(), id.end());
  donor_message.insert(donor_message.end(), handshake.donor.public_key.begin(),
                       handshake.donor.public_key.end());
  donor_message.insert(donor_message.end(), handshake.user.public_key.begin(),
                       handshake.user.public_key.end());
  ASSERT_EQ(donor_message.size(), 80u);
  EXPECT_EQ(crypto_sign_verify_detached(donor_sig.data(), donor_message.data(),
                                        donor_message.size(), device_public.data()),
            0);
  EXPECT_TRUE(verify_handshake_reply(device_public, id, handshake.donor.public_key,
                                     handshake.user.public_key, donor_sig));
  // The same two keys in exchanged places must not verify, which shows that their order is part of
  // what is signed.
  EXPECT_FALSE(verify_handshake_reply(device_public, id, handshake.user.public_key,
                                      handshake.donor.public_key, donor_sig));
}

struct DecoderCase {
  std::string name;
  // Drops the decoded value: the table tests whether a text is accepted, not what it decodes to.
  std::function<void(std::string_view)> decode;
  std::string text;
  std::vector<std::string> chain;  // empty: accepted
};

class KeyDecoders : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(KeyDecoders, AcceptOnlyCanonicalTextOfTheRightLength) {
  const auto& c = GetParam();
  // An accepted text has no chain to compare, so the test ends here.
  if (c.chain.empty()) {
    EXPECT_NO_THROW(c.decode(c.text));
    return;
  }
  const auto chain = test::failure_chain([&] { c.decode(c.text); });
  ASSERT_GE(chain.size(), c.chain.size());
  // The decoder's own cause text is the base64 layer's; only the layers named
  // here are fixed.
  EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.chain.size()), c.chain);
}

// 32 bytes become 43 characters, the last of which carries four data bits and two spare ones.
std::string key_text(std::size_t bytes, std::uint8_t fill = 0x11) {
  return util::encode_base64url(util::Bytes(bytes, fill));
}

// Wrapping each decoder in a lambda without a result gives all three the one signature that the
// case table stores.
const auto x25519 = [](std::string_view text) { decode_x25519_public_key_b64(text); };
const auto ed25519 = [](std::string_view text) { decode_ed25519_public_key_b64(text); };
const auto signature = [](std::string_view text) { decode_ed25519_signature_b64(text); };

// Varies the last byte alone, which for a 64-byte signature holds the highest bits of its scalar
// half.
std::string with_last_byte(std::size_t bytes, std::uint8_t last) {
  util::Bytes value(bytes, 0x11);
  value.back() = last;
  return util::encode_base64url(value);
}

// "EREREREREREREREREREREREREREREREREREREREREg" decodes 32 bytes with stray
// bits in the last character ("h" would be canonical).
const std::string kStrayBits = key_text(32).substr(0, 42) + "R";

// The limit for a signature's last byte lies between 0x1f and 0x20: if any of the top three bits
// is set, the text is refused with the length message although it has 64 bytes. 64 bytes take 86
// characters, so "==" would be correct padding to 88 and is still refused. The alphabet cases keep
// to 43 characters so that length is not the cause.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyDecoders,
    ::testing::Values(
        DecoderCase{"X25519Canonical", x25519, key_text(32), {}},
        DecoderCase{
            "X25519Padded", x25519, key_text(32) + "=", {"base64-decoding ephemeral public key"}},
        DecoderCase{"X25519StandardAlphabetPlus",
                    x25519,
                    std::string(42, 'A') + "+",
                    {"base64-decoding ephemeral public key"}},
        DecoderCase{"X25519StandardAlphabetSlash",
                    x25519,
                    "/" + std::string(42, 'A'),
                    {"base64-decoding ephemeral public key"}},
        DecoderCase{"X25519WhiteSpace",
                    x25519,
                    key_text(32).substr(0, 20) + " " + key_text(32).substr(20),
                    {"base64-decoding ephemeral public key"}},
        DecoderCase{
            "X25519StrayBits", x25519, kStrayBits, {"base64-decoding ephemeral public key"}},
        DecoderCase{"X25519Short",
                    x25519,
                    key_text(31),
                    {"invalid X25519 public key length (expected 32 bytes)"}},
        DecoderCase{"X25519Long",
                    x25519,
                    key_text(33),
                    {"invalid X25519 public key length (expected 32 bytes)"}},
        DecoderCase{"Ed25519Canonical", ed25519, key_text(32), {}},
        DecoderCase{
            "Ed25519Padded", ed25519, key_text(32) + "=", {"base64-decoding device public key"}},
        DecoderCase{"Ed25519Short", ed25519, key_text(31), {"invalid ed25519 public key length"}},
        DecoderCase{"Ed25519Long", ed25519, key_text(33), {"invalid ed25519 public key length"}},
        DecoderCase{"SignatureCanonical", signature, with_last_byte(64, 0x1f), {}},
        DecoderCase{"SignatureLastByteTooLarge",
                    signature,
                    with_last_byte(64, 0x20),
                    {"invalid ed25519 signature length (expected 64 bytes)"}},
        DecoderCase{"SignatureLastByteFF",
                    signature,
                    with_last_byte(64, 0xff),
                    {"invalid ed25519 signature length (expected 64 bytes)"}},
        DecoderCase{"SignatureShort",
                    signature,
                    with_last_byte(63, 0x00),
                    {"invalid ed25519 signature length (expected 64 bytes)"}},
        DecoderCase{"SignaturePadded",
                    signature,
                    with_last_byte(64, 0x00) + "==",
                    {"base64-decoding signature"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zembric::core
