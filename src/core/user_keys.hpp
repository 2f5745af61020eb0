#pragma once
// The cached copy of the user's key pair, so that daemon processes use it
// without asking for the vault passphrase. It lives in the OS keychain
// (service "zembric", account "user-vault-keys") when the keychain is usable,
// else in the sealed file "user-keys.enc" in the product folder, keyed by the
// device's secret seed — headless machines usually have no keychain. The same
// probe as the token store's chooses, so writers and readers look in the same
// place.
//
// These calls block (keychain over D-Bus, file I/O): from a coroutine, run
// them through async::run_blocking.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/session_crypto.hpp"
#include "json/record.hpp"
#include "platform/keychain.hpp"

namespace zembric::core {

inline constexpr std::string_view kUserKeysKeychainService = "zembric";
inline constexpr std::string_view kUserKeysKeychainAccount = "user-vault-keys";
inline constexpr std::string_view kUserKeysFileName = "user-keys.enc";
inline constexpr std::string_view kUserKeysFileInfoLabel = "zembric.user-vault-keys.file.v1";

// The cached pair's text: compact JSON, both keys base64url of 32 bytes.
struct StoredKeys {
  std::string public_key;
  std::string secret_key;

  ~StoredKeys();
};

constexpr auto describe_record(std::type_identity<StoredKeys>) {
  return json::record<StoredKeys>("StoredKeys", json::field("public_key", &StoredKeys::public_key),
                                  json::field("secret_key", &StoredKeys::secret_key));
}

// The cached pair, or nothing when none is cached. Errors (util::Error):
// "opening keychain entry", "keychain read failed: {}" (the store's error
// text), the file's "reading cached key pair file", "cached key pair file
// truncated", "cached key pair file decrypt failed — corrupt file or wrong
// device key", then "parsing cached key pair" (over the reader's error),
// "decode cached public key", "cached public key has the wrong length",
// "decode cached secret key", "cached secret key has the wrong length" and
// "cached public key does not match the cached secret key".
std::optional<X25519KeyPair> load_cached_user_keys();
std::optional<X25519KeyPair> load_cached_user_keys(platform::Keychain& keychain);

// Creates or replaces the cached pair. Errors: "opening keychain entry",
// "keychain write failed: {}", or the file's "writing cached key pair file" /
// "moving cached key pair file into place" (and the device key's errors, under
// "loading device key").
void store_cached_user_keys(const X25519KeyPair& keys);
void store_cached_user_keys(const X25519KeyPair& keys, platform::Keychain& keychain);

// Removes the cached pair; none cached counts as removed. Errors: "opening
// keychain entry", "keychain delete failed: {}", "removing cached key pair
// file".
void delete_cached_user_keys();
void delete_cached_user_keys(platform::Keychain& keychain);

}  // namespace zembric::core
