/*
 * Keeps an X25519 key pair cached between processes, as JSON text held either in a keychain entry
 * or in a sealed file. Load, store and delete ask keychain_usable afresh on every call and then
 * work on the one place it picks, with no fallback to the other when that place fails or is empty.
 * Storing turns the pair into text; loading reverses this and checks the lengths and the match of
 * the two halves before it returns a pair.
 */
#include "core/user_keys.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/device_key.hpp"
#include "core/paths.hpp"
#include "core/sealed_file.hpp"
#include "core/token_store.hpp"
#include "json/io.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::core {
namespace {

const SealedFileMessages kUserKeysFileMessages{
    .reading = "reading cached key pair file",
    .truncated = "cached key pair file truncated",
    .decrypt_failed = "cached key pair file decrypt failed — corrupt file or wrong device key",
    .writing = "writing cached key pair file",
    .renaming = "moving cached key pair file into place",
    .removing = "removing cached key pair file",
};

std::unique_ptr<platform::KeychainEntry> open_entry(platform::Keychain& keychain) {
  return util::with_context("opening keychain entry", [&] {
    return keychain.open(kUserKeysKeychainService, kUserKeysKeychainAccount);
  });
}

// Shared by both backends, so keychain text and file plaintext pass the same checks. It returns a
// complete, matching pair or throws; a damaged cache is never reported as an empty one.
X25519KeyPair parse_stored_keys(std::string_view text) {
  const auto stored = util::with_context("parsing cached key pair",
                                         [&] { return json::read_text<StoredKeys>(text); });
  X25519KeyPair pair;
  const util::Bytes public_key = util::with_context(
      "decode cached public key", [&] { return util::decode_base64url(stored.public_key); });
  // The pair's arrays hold 32 bytes, so this check has to come before the copy: a longer decoded
  // key would write past the end, and a shorter one would leave part of the array unset.
  if (public_key.size() != 32) throw util::Error("cached public key has the wrong length");
  std::copy(public_key.begin(), public_key.end(), pair.public_key.begin());

  util::SecureBytes secret_key(util::with_context(
      "decode cached secret key", [&] { return util::decode_base64url(stored.secret_key); }));
  if (secret_key.size() != 32) throw util::Error("cached secret key has the wrong length");
  std::copy_n(secret_key.data(), 32, pair.secret_key.data());

  // A pair whose halves do not belong together would seal results nobody can
  // open, or fail to open the user's own.
  X25519PublicKey derived{};
  // Multiplying the curve's base point by the secret key gives the public key that belongs to it,
  // which is then compared with the stored one.
  crypto_scalarmult_base(derived.data(), pair.secret_key.data());
  if (sodium_memcmp(derived.data(), pair.public_key.data(), 32) != 0) {
    throw util::Error("cached public key does not match the cached secret key");
  }
  return pair;
}

// The returned text contains the secret key in readable form, so the caller has to wipe it. The
// local record wipes its own copy when it is destroyed.
std::string stored_keys_text(const X25519KeyPair& keys) {
  StoredKeys stored;
  stored.public_key = util::encode_base64url(keys.public_key);
  stored.secret_key = util::encode_base64url(keys.secret_key.span());
  return json::write_text(stored);
}

std::filesystem::path user_keys_file_path() {
  return product_file_path(kUserKeysFileName);
}

// The sealed file, keyed by this device's secret seed.
SealedFile keyed_user_keys_file(const std::filesystem::path& path) {
  // Loads the device key, creating it when there is none, so callers that merely want to know
  // whether a file exists check that first.
  const DeviceKeyPair device =
      util::with_context("loading device key", [] { return load_or_create_device_key(); });
  return SealedFile(path, device.seed(), kUserKeysFileInfoLabel, kUserKeysFileMessages);
}

}  // namespace

// Wipes the encoded secret on every way out, including when a later check in parse_stored_keys
// throws. The public half needs no wiping.
StoredKeys::~StoredKeys() {
  util::wipe(secret_key);
}

std::optional<X25519KeyPair> load_cached_user_keys() {
  return load_cached_user_keys(*platform::system_keychain());
}

std::optional<X25519KeyPair> load_cached_user_keys(platform::Keychain& keychain) {
  if (keychain_usable(keychain)) {
    auto entry = open_entry(keychain);
    std::optional<std::string> text;
    try {
      text = entry->read();
    } catch (const platform::KeychainError& error) {
      throw util::Error(
          fmt::format("keychain read failed: {}", platform::keychain_error_text(error)));
    }
    // A usable keychain without the entry means nothing is cached; the sealed file is not
    // consulted, even if one exists.
    if (!text) return std::nullopt;
    try {
      auto pair = parse_stored_keys(*text);
      util::wipe(*text);
      return pair;
    } catch (...) {
      // The text holds the secret, so it is wiped on the failing path as well before the parse
      // error travels on unchanged.
      util::wipe(*text);
      throw;
    }
  }

  const auto path = user_keys_file_path();
  struct stat info {};
  // No file, nothing cached: the device key is not even needed.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
  const auto plaintext = keyed_user_keys_file(path).load();
  // The file can disappear between the stat above and this load, so an empty result is handled
  // here too.
  if (!plaintext) return std::nullopt;
  return parse_stored_keys(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
}

void store_cached_user_keys(const X25519KeyPair& keys) {
  store_cached_user_keys(keys, *platform::system_keychain());
}

void store_cached_user_keys(const X25519KeyPair& keys, platform::Keychain& keychain) {
  std::string text = stored_keys_text(keys);
  try {
    if (keychain_usable(keychain)) {
      auto entry = open_entry(keychain);
      try {
        entry->write(text);
      } catch (const platform::KeychainError& error) {
        throw util::Error(
            fmt::format("keychain write failed: {}", platform::keychain_error_text(error)));
      }
    } else {
      // Chosen by the probe alone: a keychain write that fails throws and does not end up here.
      keyed_user_keys_file(user_keys_file_path()).save(util::bytes_of(text));
    }
  } catch (...) {
    util::wipe(text);
    throw;
  }
  util::wipe(text);
}

void delete_cached_user_keys() {
  delete_cached_user_keys(*platform::system_keychain());
}

void delete_cached_user_keys(platform::Keychain& keychain) {
  if (keychain_usable(keychain)) {
    auto entry = open_entry(keychain);
    try {
      entry->remove();
    } catch (const platform::KeychainError& error) {
      throw util::Error(
          fmt::format("keychain delete failed: {}", platform::keychain_error_text(error)));
    }
    return;
  }
  // Removing needs no key.
  SealedFile(user_keys_file_path(), {}, kUserKeysFileInfoLabel, kUserKeysFileMessages).remove();
}

}  // namespace zembric::core
