/*
 * Checks the cache that keeps an X25519 key pair between runs, both as an entry in a fake keychain
 * and as a sealed file in a temporary home. The plain tests walk store, load and delete in that
 * order and compare what comes back with the pair that went in. The parameterised suite skips the
 * store step and plants text straight into the fake's entries, so load has to reject damage that
 * store would not write. Failures are compared as chains of messages, outer context first.
 */
#include "core/user_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/device_key.hpp"
#include "core/fake_keychain.hpp"
#include "support/error_chain.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::core {
namespace {

namespace fs = std::filesystem;

// Where the pair is expected in the fake's entries. The second part is also the name that the
// failure maps below are indexed by, so a renamed entry has to change in both places.
const test::FakeKeychain::Key kEntry{"zembric", "user-vault-keys"};

class CachedUserKeysTest : public test::TempHomeTest {
 protected:
  test::FakeKeychain keychain_;
  // googletest builds a new fixture object for each test, so the pair differs from run to run.
  // Expected texts are therefore computed from keys_ and not written out.
  X25519KeyPair keys_ = generate_x25519_key_pair();
};

TEST_F(CachedUserKeysTest, StoreLoadAndDeleteInTheKeychain) {
  // An empty cache is an ordinary answer, nullopt, and not an exception.
  EXPECT_EQ(load_cached_user_keys(keychain_), std::nullopt);
  store_cached_user_keys(keys_, keychain_);
  // Compares the whole string, so field order, spacing and encoding are all pinned. A changed
  // layout fails here even if load could still read it back.
  EXPECT_EQ(keychain_.entries.at(kEntry),
            "{\"public_key\":\"" + util::encode_base64url(keys_.public_key) +
                "\",\"secret_key\":\"" + util::encode_base64url(keys_.secret_key.span()) + "\"}");
  const auto loaded = load_cached_user_keys(keychain_);
  // Stops the test here when nothing was loaded, since the next lines dereference the optional.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key, keys_.public_key);
  EXPECT_EQ(loaded->secret_key, keys_.secret_key);

  delete_cached_user_keys(keychain_);
  EXPECT_EQ(load_cached_user_keys(keychain_), std::nullopt);
  delete_cached_user_keys(keychain_);  // a missing entry counts as deleted
  // The keychain was usable: no file was involved, not even the device key.
  EXPECT_FALSE(fs::exists(product_dir() / "user-keys.enc"));
  EXPECT_FALSE(fs::exists(product_dir() / "device.key"));
}

struct CachedTextCase {
  std::string name;
  // A function and not a finished string, because the key pair exists only once the fixture of the
  // running test has been built.
  std::function<std::string(const X25519KeyPair&)> text;
  // The leading messages of the chain, outermost first. Causes further down may be left out.
  std::vector<std::string> chain;
};

// The fixture base already supplies the test class, so only the parameter interface is added here.
class CachedText : public CachedUserKeysTest,
                   public ::testing::WithParamInterface<CachedTextCase> {};

TEST_P(CachedText, IsCheckedFieldByField) {
  keychain_.entries[kEntry] = GetParam().text(keys_);
  const auto chain = test::failure_chain([&] { load_cached_user_keys(keychain_); });
  // Has to come before the comparison: if the chain were shorter than expected, begin() plus the
  // expected size would run past its end.
  ASSERT_GE(chain.size(), GetParam().chain.size());
  EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + GetParam().chain.size()),
            GetParam().chain);
}

// Same layout as the text that store writes, but with free choice of both halves. Nothing is
// escaped, so the arguments must not contain quotes or backslashes.
std::string stored(const std::string& public_key, const std::string& secret_key) {
  return "{\"public_key\":\"" + public_key + "\",\"secret_key\":\"" + secret_key + "\"}";
}
std::string pub(const X25519KeyPair& keys) {
  return util::encode_base64url(keys.public_key);
}
std::string sec(const X25519KeyPair& keys) {
  return util::encode_base64url(keys.secret_key.span());
}

// Apart from the first case, each one damages a single property and keeps the rest valid, so only
// the intended check can answer. Column 18 in the first is the closing brace of
// {"public_key":"x"}, where the parser learns that the second field is absent. The 31-byte keys
// are one byte short of X25519's 32. In the last case both halves are well formed, and only
// comparing them with each other reveals the mismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, CachedText,
    ::testing::Values(
        CachedTextCase{
            "NotStoredKeys",
            [](auto&) { return std::string("{\"public_key\":\"x\"}"); },
            {"parsing cached key pair", "missing field `secret_key` at line 1 column 18"}},
        CachedTextCase{"PaddedPublicKey",
                       [](auto& k) { return stored(pub(k) + "=", sec(k)); },
                       {"decode cached public key"}},
        CachedTextCase{
            "ShortPublicKey",
            [](auto& k) { return stored(util::encode_base64url(util::Bytes(31, 1)), sec(k)); },
            {"cached public key has the wrong length"}},
        CachedTextCase{"PaddedSecretKey",
                       [](auto& k) { return stored(pub(k), sec(k) + "="); },
                       {"decode cached secret key"}},
        CachedTextCase{
            "ShortSecretKey",
            [](auto& k) { return stored(pub(k), util::encode_base64url(util::Bytes(31, 1))); },
            {"cached secret key has the wrong length"}},
        CachedTextCase{"HalvesOfDifferentPairs",
                       [](auto& k) { return stored(pub(generate_x25519_key_pair()), sec(k)); },
                       {"cached public key does not match the cached secret key"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(CachedUserKeysTest, KeychainFailuresCarryTheStoresText) {
  keychain_.open_failures["user-vault-keys"] = "bad entry";
  EXPECT_EQ(test::failure_chain([&] { load_cached_user_keys(keychain_); }),
            (std::vector<std::string>{"opening keychain entry", "bad entry"}));
  EXPECT_EQ(test::failure_chain([&] { store_cached_user_keys(keys_, keychain_); }),
            (std::vector<std::string>{"opening keychain entry", "bad entry"}));
  EXPECT_EQ(test::failure_chain([&] { delete_cached_user_keys(keychain_); }),
            (std::vector<std::string>{"opening keychain entry", "bad entry"}));
  // An open failure left in place would be reported first and hide the read, write and remove
  // failures set next.
  keychain_.open_failures.clear();

  // All three are set together, so an operation that reported another one's failure would show the
  // wrong text. Here the store's text is joined into one message, whereas an open failure is a
  // chain of two.
  keychain_.read_failures["user-vault-keys"] = "the keychain entry is locked";
  keychain_.write_failures["user-vault-keys"] = "the default keyring is locked";
  keychain_.remove_failures["user-vault-keys"] = "timed out";
  EXPECT_EQ(test::failure_chain([&] { load_cached_user_keys(keychain_); }),
            std::vector<std::string>{"keychain read failed: the keychain entry is locked"});
  EXPECT_EQ(test::failure_chain([&] { store_cached_user_keys(keys_, keychain_); }),
            std::vector<std::string>{"keychain write failed: the default keyring is locked"});
  EXPECT_EQ(test::failure_chain([&] { delete_cached_user_keys(keychain_); }),
            std::vector<std::string>{"keychain delete failed: timed out"});
}

// Without a usable keychain the pair lives in a file sealed with the device
// key, so the vault commands work on headless machines too.
TEST_F(CachedUserKeysTest, WithoutAKeychainThePairLivesInASealedFile) {
  keychain_.usable = false;
  EXPECT_EQ(load_cached_user_keys(keychain_), std::nullopt);
  // Loading from an empty cache must not create a device key as a side effect.
  EXPECT_FALSE(fs::exists(product_dir() / "device.key"));

  store_cached_user_keys(keys_, keychain_);
  const fs::path file = product_dir() / "user-keys.enc";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and keeps permissions, setuid, setgid and sticky, so the
  // mode must be exactly read and write for the owner.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(keychain_.entries.empty());
  // The secret key is not readable in the file.
  EXPECT_EQ(test::read_file(file).find(sec(keys_)), std::string::npos);

  const auto loaded = load_cached_user_keys(keychain_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key, keys_.public_key);
  EXPECT_EQ(loaded->secret_key, keys_.secret_key);

  // Another device key cannot open it.
  fs::remove(product_dir() / "device.key");
  // With the sealed file present and its key gone, load must throw. Returning nullopt would make
  // an unreadable pair look like one that was never stored.
  EXPECT_EQ(test::failure_chain([&] { load_cached_user_keys(keychain_); }),
            std::vector<std::string>{
                "cached key pair file decrypt failed — corrupt file or wrong device key"});

  // The key that sealed the file is already gone, so deleting must not depend on opening it. The
  // second delete finds no file and still succeeds.
  delete_cached_user_keys(keychain_);
  EXPECT_FALSE(fs::exists(file));
  delete_cached_user_keys(keychain_);
  EXPECT_EQ(load_cached_user_keys(keychain_), std::nullopt);
}

// The pair is written to the file first, then the keychain becomes usable while still empty. Load
// must answer from the keychain alone, giving nullopt, and not fall back to the file.
TEST_F(CachedUserKeysTest, AFileUnderTheKeychainChoiceIsNotConsulted) {
  keychain_.usable = false;
  store_cached_user_keys(keys_, keychain_);
  keychain_.usable = true;
  EXPECT_EQ(load_cached_user_keys(keychain_), std::nullopt);
}

}  // namespace
}  // namespace zembric::core
