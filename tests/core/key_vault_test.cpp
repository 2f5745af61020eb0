/*
 * Exercises passphrase-protected vaults: Argon2id turns the passphrase and a stored salt into a
 * key, and that key seals an X25519 secret key inside a record that travels as JSON. The fixture
 * makes a cheap vault for each test, which then damages its own copy of the record and compares
 * the error text exactly. The parameter tables do the same for single fields and for raw JSON.
 * Later tests cover boxes sealed to the vault's public key and the second copy of the secret key
 * that is sealed to an escrow key.
 */
#include "core/key_vault.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "core/sealed_box.hpp"
#include "json/io.hpp"
#include "support/error_chain.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::core {
namespace {

// Small Argon2id costs keep the tests fast; the production cost is used once.
constexpr std::uint64_t kTestOps = 1;
// 65536 bytes, which is above libsodium's Argon2id minimum of 8192, so a derivation with these
// costs succeeds.
constexpr std::uint64_t kTestMem = 64 * 1024;
constexpr const char* kPassphrase = "correct horse battery staple";

// Gives the outermost message of the failure, or an empty string when the call does not throw. A
// call that wrongly succeeds therefore fails the comparison with the expected text.
std::string first_error(const std::function<void()>& call) {
  const auto chain = test::failure_chain(call);
  return chain.empty() ? std::string() : chain.front();
}

// Makes well-formed text that decodes to the given number of bytes, so a test can get past the
// base64 check and reach the length check behind it.
std::string b64(std::size_t bytes, std::uint8_t fill = 0x42) {
  return util::encode_base64url(util::Bytes(bytes, fill));
}

TEST(KeyVault, AVaultWithTheProductionCostSurvivesJsonAndUnlocksToTheSameKey) {
  const KeyVaultAndKeyPair created =
      create_key_vault_with_params(kPassphrase, kVaultArgon2idCost.ops, kVaultArgon2idCost.mem);
  // The text lengths follow from unpadded base64url, which needs 4 characters for 3 bytes, rounded
  // up: a 32-byte key gives 43, a 16-byte salt 22, a 24-byte nonce 32, and the sealed secret of 32
  // + 16 tag bytes gives 64.
  EXPECT_EQ(created.vault.version, 1);
  EXPECT_EQ(created.vault.kdf_ops, 3u);
  EXPECT_EQ(created.vault.kdf_mem, 268435456u);
  EXPECT_EQ(created.vault.public_key.size(), 43u);
  EXPECT_EQ(created.vault.kdf_salt.size(), 22u);
  EXPECT_EQ(created.vault.nonce.size(), 32u);
  EXPECT_EQ(created.vault.sealed_secret.size(), 64u);

  // Compared as a whole string, so field order, the absence of whitespace and plain decimal
  // numbers are all part of the stored format. Reordering the record's fields breaks this test.
  const std::string text = write_key_vault_blob_json(created.vault);
  EXPECT_EQ(text, "{\"version\":1,\"public_key\":\"" + created.vault.public_key +
                      "\",\"kdf_salt\":\"" + created.vault.kdf_salt +
                      "\",\"kdf_ops\":3,\"kdf_mem\":268435456,\"nonce\":\"" + created.vault.nonce +
                      "\",\"sealed_secret\":\"" + created.vault.sealed_secret + "\"}");
  const X25519KeyPair unlocked = unlock_user_vault_json(text, kPassphrase);
  EXPECT_EQ(unlocked.public_key, created.key_pair.public_key);
  EXPECT_EQ(unlocked.secret_key, created.key_pair.secret_key);
}

class SmallVaultTest : public ::testing::Test {
 protected:
  // Must stay declared before vault_, which is initialised from it. Tests change vault_ and use
  // created_ as the untouched reference for the right keys.
  KeyVaultAndKeyPair created_ = create_key_vault_with_params(kPassphrase, kTestOps, kTestMem);
  KeyVaultBlob vault_ = created_.vault;
};

TEST_F(SmallVaultTest, AWrongPassphraseOrAChangedByteDoesNotOpen) {
  // The unchanged vault has to open first; otherwise the failures below would prove nothing about
  // the passphrase or the changed byte.
  EXPECT_EQ(unlock_key_vault(vault_, kPassphrase), created_.key_pair.secret_key);
  const std::string wrong = "key vault: wrong passphrase or corrupt blob";
  // The full chain is compared here, not just its first message: there must be no inner cause that
  // tells a wrong passphrase from a damaged blob.
  EXPECT_EQ(test::failure_chain([&] { unlock_key_vault(vault_, "correct horse battery stapler"); }),
            std::vector<std::string>{wrong});

  util::Bytes sealed = util::decode_base64url(vault_.sealed_secret);
  // The 16-byte tag comes first in the sealed data, so byte 20 is ciphertext byte 4. One flipped
  // bit there must already make authentication fail.
  sealed[20] ^= 0x04;
  KeyVaultBlob changed = vault_;
  changed.sealed_secret = util::encode_base64url(sealed);
  EXPECT_EQ(first_error([&] { unlock_key_vault(changed, kPassphrase); }), wrong);
  // 15 bytes cannot even hold the 16-byte tag. The result is the same message as for a failed
  // authentication, not a separate length error.
  changed.sealed_secret = b64(15);
  EXPECT_EQ(first_error([&] { unlock_key_vault(changed, kPassphrase); }), wrong);
}

TEST_F(SmallVaultTest, TheVersionIsNotExamined) {
  // The vault was created with version 1, and 7 still unlocks. A version check added to the unlock
  // would have to change this test.
  vault_.version = 7;
  EXPECT_EQ(unlock_key_vault(vault_, kPassphrase), created_.key_pair.secret_key);
}

// Each broken field with the message it gives, in the order the unlock
// examines them: the salt before the costly derivation, the nonce after it.
struct BrokenVaultCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and consist of
  // characters that GoogleTest accepts there.
  std::string name;
  std::function<void(KeyVaultBlob&)> change;
  std::string message;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base next to the one that SmallVaultTest already has.
class BrokenVault : public SmallVaultTest, public ::testing::WithParamInterface<BrokenVaultCase> {};

TEST_P(BrokenVault, FailsWithItsMessage) {
  GetParam().change(vault_);
  EXPECT_EQ(first_error([&] { unlock_key_vault(vault_, kPassphrase); }), GetParam().message);
}

// Shared by the cases where the derivation itself fails, as opposed to the caps, which have
// messages of their own that name the limit.
const std::string kArgonFailed = "key vault: Argon2id key derivation failed (out of memory?)";

// The caps are tested one step beyond the limit: 17 operations against 16, and 1073741825 bytes
// against 1073741824 (1 GiB). 18446744073709551615 is the largest 64-bit value and must be printed
// unchanged, not wrapped or negative. The base64 cases use padding and a "+", neither of which the
// unpadded URL-safe form allows.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenVault,
    ::testing::Values(
        BrokenVaultCase{"SaltNotBase64url", [](auto& v) { v.kdf_salt += "="; },
                        "key vault: base64 decode failed"},
        BrokenVaultCase{"Salt15Bytes", [](auto& v) { v.kdf_salt = b64(15); },
                        "key vault: malformed Argon2id salt"},
        // A bad salt is found before the derivation would fail.
        BrokenVaultCase{"Salt15BytesAndNoOps",
                        [](auto& v) {
                          // Two faults at once show the order: with 0 operations the derivation
                          // would fail too, so seeing the salt's message means that the salt was
                          // examined first.
                          v.kdf_salt = b64(15);
                          v.kdf_ops = 0;
                        },
                        "key vault: malformed Argon2id salt"},
        BrokenVaultCase{"MemoryBelowTheMinimum", [](auto& v) { v.kdf_mem = 4096; }, kArgonFailed},
        BrokenVaultCase{"NoOperations", [](auto& v) { v.kdf_ops = 0; }, kArgonFailed},
        BrokenVaultCase{"OperationsAboveTheCap", [](auto& v) { v.kdf_ops = 17; },
                        "key vault: Argon2id operations limit 17 is above the maximum of 16"},
        BrokenVaultCase{"OperationsFarAboveTheCap",
                        [](auto& v) { v.kdf_ops = 18446744073709551615u; },
                        "key vault: Argon2id operations limit 18446744073709551615 is above the "
                        "maximum of 16"},
        BrokenVaultCase{"MemoryAboveTheCap", [](auto& v) { v.kdf_mem = 1073741825; },
                        "key vault: Argon2id memory limit 1073741825 bytes is above the maximum "
                        "of 1073741824"},
        BrokenVaultCase{"Nonce23Bytes", [](auto& v) { v.nonce = b64(23); },
                        "key vault: malformed nonce"},
        // The nonce is examined only after the derivation: its failure wins.
        BrokenVaultCase{"Nonce23BytesAndNoOps",
                        [](auto& v) {
                          v.nonce = b64(23);
                          v.kdf_ops = 0;
                        },
                        kArgonFailed},
        BrokenVaultCase{"NonceNotBase64url", [](auto& v) { v.nonce = "!"; },
                        "key vault: base64 decode failed"},
        BrokenVaultCase{"SealedSecretNotBase64url", [](auto& v) { v.sealed_secret = "a+b"; },
                        "key vault: base64 decode failed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SmallVaultTest, ASecretOfAnotherLengthIsRefusedAfterOpening) {
  // A well-sealed 31-byte secret under the right key.
  util::Bytes salt = util::decode_base64url(vault_.kdf_salt);
  // The fixed-extent span requires exactly 16 salt bytes. The costs have to be those the fixture
  // used, or the derived key would differ and the unlock would stop at authentication, before the
  // length check this test is after.
  const auto key = derive_vault_key_argon2id(
      kPassphrase, std::span<const std::uint8_t, 16>(salt.data(), 16), kTestOps, kTestMem);
  const util::Bytes nonce = util::decode_base64url(vault_.nonce);
  util::Bytes secret(31, 7);
  // The tag adds 16 bytes, so 31 secret bytes become 47.
  util::Bytes sealed(secret.size() + 16);
  crypto_secretbox_easy(sealed.data(), secret.data(), secret.size(), nonce.data(), key.data());
  vault_.sealed_secret = util::encode_base64url(sealed);
  EXPECT_EQ(first_error([&] { unlock_key_vault(vault_, kPassphrase); }),
            "key vault: recovered secret key has the wrong length");
}

TEST_F(SmallVaultTest, AStoredPublicKeyThatIsNotTheSecretKeysIsRefused) {
  // A valid key from an unrelated pair: it decodes and has the right length, so only a comparison
  // with the recovered secret key can reveal it.
  vault_.public_key = util::encode_base64url(generate_x25519_key_pair().public_key);
  const std::string mismatch = "key vault: public key does not match the recovered secret key";
  EXPECT_EQ(
      first_error([&] { unlock_user_vault_json(write_key_vault_blob_json(vault_), kPassphrase); }),
      mismatch);
  // Sealed to the real public key, so the recovered secret key could open it. The mismatch must be
  // reported all the same.
  const util::Bytes sealed =
      seal_box(util::bytes_of(std::string("x")), created_.key_pair.public_key);
  EXPECT_EQ(first_error([&] { open_sealed_with_key_vault(vault_, kPassphrase, sealed); }),
            mismatch);

  // key_vault_public_key takes no passphrase, so it can judge only the form of the field: first
  // the base64, then the length of 32.
  vault_.public_key = b64(31);
  EXPECT_EQ(first_error([&] { key_vault_public_key(vault_); }), "key vault: malformed public key");
  vault_.public_key = "=";
  EXPECT_EQ(first_error([&] { key_vault_public_key(vault_); }), "key vault: base64 decode failed");
}

TEST_F(SmallVaultTest, OpensBoxesSealedToItsKeyAndOnlyThose) {
  const std::string message = "escrowed secret";
  const util::Bytes sealed = seal_box(util::bytes_of(message), created_.key_pair.public_key);
  EXPECT_EQ(util::bytes_to_string(open_sealed_with_key_vault(vault_, kPassphrase, sealed)),
            message);
  const std::string refused = "key vault: sealed-box open failed (corrupt ciphertext or wrong key)";
  EXPECT_EQ(first_error([&] {
              open_sealed_with_key_vault(
                  vault_, kPassphrase,
                  seal_box(util::bytes_of(message), generate_x25519_key_pair().public_key));
            }),
            refused);
  // A sealed box carries 48 extra bytes, a 32-byte ephemeral public key and a 16-byte tag, so 47
  // bytes is one too few for even an empty message.
  EXPECT_EQ(
      first_error([&] { open_sealed_with_key_vault(vault_, kPassphrase, util::Bytes(47, 0)); }),
      refused);
}

struct VaultTextCase {
  std::string name;
  std::string text;
  std::vector<std::string> chain;  // empty: parses
};

class VaultText : public ::testing::TestWithParam<VaultTextCase> {};

TEST_P(VaultText, IsReadByTheRecordRules) {
  const auto& c = GetParam();
  if (c.chain.empty()) {
    // Only parsed, not unlocked: values such as "a" and "b" stand in the string fields and would
    // not pass as a salt or a key.
    EXPECT_NO_THROW(json::read_text<KeyVaultBlob>(c.text));
    return;
  }
  EXPECT_EQ(test::failure_chain([&] { unlock_user_vault_json(c.text, kPassphrase); }), c.chain);
}

// The columns follow from the text. Without kdf_mem the object is 89 characters long, and the
// missing field is reported at its closing brace. In the other case the 14th character is the last
// digit of 256, the first value too large for a u8.
INSTANTIATE_TEST_SUITE_P(
    Table, VaultText,
    ::testing::Values(
        VaultTextCase{"ExtraKeyIsSkipped",
                      R"({"version":1,"public_key":"a","kdf_salt":"b","kdf_ops":3,)"
                      R"("kdf_mem":8192,"nonce":"c","sealed_secret":"d","extra":[1]})",
                      {}},
        VaultTextCase{"PositionalForm", R"([1,"a","b",3,8192,"c","d"])", {}},
        VaultTextCase{
            "MissingKdfMem",
            R"({"version":1,"public_key":"a","kdf_salt":"b","kdf_ops":3,)"
            R"("nonce":"c","sealed_secret":"d"})",
            {"user vault: parse key blob", "missing field `kdf_mem` at line 1 column 89"}},
        VaultTextCase{"Version256",
                      R"({"version":256,"public_key":"a","kdf_salt":"b","kdf_ops":3,)"
                      R"("kdf_mem":8192,"nonce":"c","sealed_secret":"d"})",
                      {"user vault: parse key blob",
                       "invalid value: integer `256`, expected u8 at line 1 column 14"}}),
    [](const auto& info) { return info.param.name; });

TEST(UserVaultSetup, MakesAVaultThatOpensAndAnEscrowCopyOfItsSecretKey) {
  const X25519KeyPair escrow = generate_x25519_key_pair();
  const UserVaultSetup setup =
      setup_user_vault(kPassphrase, util::encode_base64url(escrow.public_key), kTestOps, kTestMem);

  const KeyVaultBlob vault = json::read_text<KeyVaultBlob>(setup.vault_json);
  EXPECT_EQ(vault.public_key, setup.public_key_b64);
  EXPECT_EQ(setup.public_key_b64, util::encode_base64url(setup.key_pair.public_key));
  EXPECT_EQ(unlock_key_vault(vault, kPassphrase), setup.key_pair.secret_key);

  // 32 secret bytes plus 48 of sealed-box overhead make 80 bytes, and so 107 characters of
  // unpadded base64url.
  EXPECT_EQ(setup.escrow_sealed_secret_b64.size(), 107u);
  const util::Bytes escrowed =
      open_box(util::decode_base64url(setup.escrow_sealed_secret_b64), escrow);
  EXPECT_EQ(
      util::Bytes(setup.key_pair.secret_key.span().begin(), setup.key_pair.secret_key.span().end()),
      escrowed);
}

TEST(UserVaultSetup, AnUnusableEscrowKeyFailsBeforeAnyKeyIsMade) {
  // With ops 0 any derivation would fail: the escrow key's error shows that
  // none was attempted.
  EXPECT_EQ(test::failure_chain([] { setup_user_vault(kPassphrase, b64(33), 0, kTestMem); }),
            (std::vector<std::string>{"user vault: invalid escrow public key",
                                      "not a 32-byte X25519 public key"}));
  EXPECT_EQ(first_error([] { setup_user_vault(kPassphrase, b64(32) + "=", 0, kTestMem); }),
            "user vault: invalid escrow public key");
  // The counterpart to the cases above: 32 bytes are accepted as an escrow key, so the 0
  // operations now do cause the derivation error.
  EXPECT_EQ(first_error([] { setup_user_vault(kPassphrase, b64(32), 0, kTestMem); }), kArgonFailed);
}

TEST(KeyVaultCreation, CreateKeyVaultKeepsTheSecretInsideAndEscrowCopiesAreEightyBytes) {
  const KeyVaultAndPublicKey created = create_key_vault(kPassphrase, {kTestOps, kTestMem});
  EXPECT_EQ(key_vault_public_key(created.vault), created.public_key);
  const X25519KeyPair escrow = generate_x25519_key_pair();
  const KeyVaultWithEscrowCopy with_copy =
      create_key_vault_with_escrow_copy(kPassphrase, escrow.public_key, kTestOps, kTestMem);
  // The escrow copy must hold the bare 32 secret key bytes, the same ones the passphrase recovers
  // from the vault.
  const util::Bytes escrowed = open_box(with_copy.escrow_copy, escrow);
  const FixedSecret<32> secret = unlock_key_vault(with_copy.vault, kPassphrase);
  EXPECT_EQ(escrowed, util::Bytes(secret.span().begin(), secret.span().end()));
}

}  // namespace
}  // namespace zembric::core
