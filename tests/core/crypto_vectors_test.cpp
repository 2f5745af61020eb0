// Published test vectors: HKDF-SHA256 (RFC 5869), ChaCha20-Poly1305 (RFC
// 8439) and Ed25519 (RFC 8032), through the functions the daemon uses.

#include <gtest/gtest.h>

#include <string>

#include "core/device_key.hpp"
#include "core/hkdf.hpp"
#include "core/sealed_file.hpp"
#include "support/temp_home.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"

namespace zembric::core {
namespace {

util::Bytes hex(std::string_view text) {
  return util::decode_hex(text);
}

// Both ends are inclusive, so range_hex(0x00, 0x4f) gives 80 bytes as 160 digits. The counter is
// an int because a std::uint8_t would wrap from 0xff to 0 and never leave the loop when last is
// 0xff.
std::string range_hex(int first, int last) {
  util::Bytes bytes;
  for (int b = first; b <= last; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
  return util::encode_hex(bytes);
}

// Inputs and okm are hex text, while length counts bytes, so okm must hold twice as many digits:
// 42 bytes need 84.
struct HkdfCase {
  std::string name;
  std::string ikm;
  std::string salt;
  std::string info;
  std::size_t length;
  std::string okm;
};

class HkdfVectors : public ::testing::TestWithParam<HkdfCase> {};

TEST_P(HkdfVectors, MatchesTheRfc) {
  const auto& c = GetParam();
  // Comparing whole hex strings checks the output length along with its content, and a mismatch
  // prints both values readably.
  const auto okm = hkdf_sha256(hex(c.ikm), hex(c.salt), hex(c.info), c.length);
  EXPECT_EQ(util::encode_hex(okm.span()), c.okm);
}

// The lambda at the end turns each name into the test's suffix, so names must be unique within the
// suite and use only characters GoogleTest accepts there. The 82-byte case needs three SHA-256
// blocks, 32 + 32 + 18, so it covers both chaining between blocks and cutting the last one short.
INSTANTIATE_TEST_SUITE_P(
    Rfc5869, HkdfVectors,
    ::testing::Values(
        HkdfCase{
            "BasicCase", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
            "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        HkdfCase{"LongerInputsAndOutput", range_hex(0x00, 0x4f), range_hex(0x60, 0xaf),
                 range_hex(0xb0, 0xff), 82,
                 "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac78272"
                 "71cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f"
                 "1d87"},
        // No salt and no info: the salt defaults to 32 zero bytes, as the
        // token file's key derivation relies on.
        HkdfCase{"EmptySaltAndInfo", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
                 "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a"
                 "96c8"}),
    [](const auto& info) { return info.param.name; });

// HKDF numbers its 32-byte output blocks with a single byte starting at 1, which caps the output
// at 255 * 32 = 8160 bytes. The loop tries 0 and 8161, one step outside each end.
TEST(Hkdf, OutputLengthsOutsideTheRfcRangeFail) {
  const util::Bytes ikm(32, 1);
  for (const std::size_t length : {std::size_t{0}, std::size_t{255 * 32 + 1}}) {
    try {
      hkdf_sha256(ikm, {}, {}, length);
      // Reached only when the call returns instead of throwing; the streamed length tells which of
      // the two values got through.
      ADD_FAILURE() << length;
    } catch (const util::Error& error) {
      EXPECT_STREQ(error.what(), "HKDF expand failed");
    }
  }
  // The largest permitted length must still succeed, which pins the limit from the inside as well.
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, 255 * 32).size(), 255u * 32);
}

TEST(ChaCha20Poly1305, SealsTheRfc8439AeadVectorAndRefusesAnyChange) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const util::Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const util::Bytes key = hex(range_hex(0x80, 0x9f));
  const util::Bytes nonce = hex("070000004041424344454647");
  // These spans only view key and nonce, so both vectors must outlive them and keep their storage.
  // The fixed extents also require exact sizes: 0x80 to 0x9f is 32 bytes, and the 24 nonce digits
  // are 12.
  const std::span<const std::uint8_t, 32> key_span(key.data(), 32);
  const std::span<const std::uint8_t, 12> nonce_span(nonce.data(), 12);

  // The result is the ciphertext, as long as the plaintext, followed by the 16-byte tag, which is
  // the last row of the expected text: 114 + 16 = 130 bytes.
  const util::Bytes sealed =
      chacha20poly1305_seal(key_span, nonce_span, aad, util::bytes_of(plaintext));
  EXPECT_EQ(util::encode_hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca96712"
            "82fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58"
            "fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");

  const auto opened = chacha20poly1305_open(key_span, nonce_span, aad, sealed);
  // ASSERT rather than EXPECT, since the next line dereferences the result.
  ASSERT_TRUE(opened);
  EXPECT_EQ(util::bytes_to_string(opened->span()), plaintext);

  // Steps of 7 visit offsets 0 to 126. Those up to 112 fall in the ciphertext, 119 and 126 in the
  // tag, so both parts are covered. Each round starts from a fresh copy, leaving exactly one
  // flipped bit.
  for (std::size_t i = 0; i < sealed.size(); i += 7) {
    util::Bytes changed = sealed;
    changed[i] ^= 0x01;
    EXPECT_FALSE(chacha20poly1305_open(key_span, nonce_span, aad, changed)) << i;
  }
  // The sealed bytes are intact here and only the associated data is dropped, which shows that the
  // tag covers it too.
  EXPECT_FALSE(chacha20poly1305_open(key_span, nonce_span, {}, sealed));
}

struct Ed25519Case {
  std::string name;
  std::string seed;
  std::string public_key;
  std::string message;
  std::string signature;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from TempHomeTest and make the fixture ambiguous.
class Ed25519Vectors : public test::TempHomeTest,
                       public ::testing::WithParamInterface<Ed25519Case> {};

// A device.key holding the RFC's key pair (public key, seed, public key)
// signs exactly as the RFC says: the file layout is libsodium's and signing is
// pure Ed25519.
TEST_P(Ed25519Vectors, ADeviceKeyFileWithTheRfcKeySignsTheRfcSignature) {
  const auto& c = GetParam();
  // The file is 96 bytes: the 32-byte public key, then the 64-byte secret key, which in libsodium
  // is the seed followed by the public key again.
  const std::string file_hex = c.public_key + c.seed + c.public_key;
  std::filesystem::create_directories(product_dir());
  // The file has to be in place before load_or_create_device_key runs. The key checks after that
  // call would fail for a newly generated pair, so they also prove the file was read.
  test::write_file(product_dir() / "device.key", util::bytes_to_string(hex(file_hex)));

  const DeviceKeyPair pair = load_or_create_device_key();
  EXPECT_EQ(util::encode_hex(pair.public_key), c.public_key);
  EXPECT_EQ(util::encode_hex(pair.seed()), c.seed);
  const util::Bytes message = hex(c.message);
  const auto signature = sign_with_device_key(pair.secret_key, message);
  // Ed25519 derives its nonce from the key and message instead of fresh randomness, so the
  // signature can be compared exactly.
  EXPECT_EQ(util::encode_hex(signature), c.signature);
  EXPECT_TRUE(verify_device_signature(pair.public_key, message, signature));
}

INSTANTIATE_TEST_SUITE_P(
    Rfc8032, Ed25519Vectors,
    ::testing::Values(
        Ed25519Case{"EmptyMessage",
                    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a3"
                    "3bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        Ed25519Case{"OneByte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15"
                    "996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        Ed25519Case{"TwoBytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
                    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16"
                    "f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zembric::core
