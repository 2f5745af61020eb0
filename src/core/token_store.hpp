#pragma once
// The user's OAuth tokens between processes. Two backends behind one
// interface: the OS keychain when it answers a probe without asking the user
// anything, else the sealed file "tokens.enc" in the product folder. The
// choice is made anew at every open; nothing is kept between opens.
//
// Every operation blocks (keychain calls over D-Bus, file I/O): from a
// coroutine, run open_token_store, load, save, clear and lock_token_store
// through async::run_blocking.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/private_file.hpp"
#include "core/sealed_file.hpp"
#include "core/service_placeholders.hpp"
#include "platform/keychain.hpp"
#include "util/time.hpp"

namespace zembric::core {

struct TokenSet {
  std::string access_token;
  std::string refresh_token;
  util::Timestamp access_expires_at{};

  TokenSet() = default;
  TokenSet(std::string access, std::string refresh, util::Timestamp expires)
      : access_token(std::move(access)),
        refresh_token(std::move(refresh)),
        access_expires_at(expires) {}
  TokenSet(const TokenSet&) = default;
  TokenSet(TokenSet&&) noexcept = default;
  TokenSet& operator=(const TokenSet&) = default;
  TokenSet& operator=(TokenSet&&) noexcept = default;
  // The tokens are wiped when the value goes.
  ~TokenSet();

  bool operator==(const TokenSet&) const = default;
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored set, or nothing when none is stored.
  virtual std::optional<TokenSet> load() = 0;
  // Replaces what is stored.
  virtual void save(const TokenSet& tokens) = 0;
  // Removes what is stored; an empty store clears without error.
  virtual void clear() = 0;
  // "keyring" or "encrypted-file"; touches no storage.
  virtual std::string_view backend_name() const = 0;
};

// The keychain entries (account names) of the token store, under the
// service name kPlaceholderKeychainService. "probe" is only ever read.
inline constexpr std::string_view kAccessTokenEntry = "access_token";
inline constexpr std::string_view kRefreshTokenEntry = "refresh_token";
inline constexpr std::string_view kAccessExpiresAtEntry = "access_expires_at";
inline constexpr std::string_view kProbeEntry = "probe";

inline constexpr std::string_view kTokenFileName = "tokens.enc";
inline constexpr std::string_view kTokenFileInfoLabel = "plumtree.wardkey.cache_box.q9";
inline constexpr std::string_view kTokenLockFileName = "tokens.lock";

// Three entries, one per field; the expiry as RFC 3339 text with "+00:00".
// Errors: "Failed to open keyring entry" (cause: the store's error), "Keyring
// access read: {}", "Keyring refresh read: {}", "Keyring expiry read: {}",
// "Stored expiry is not a valid RFC 3339 timestamp" (cause: the parser's
// error), "Keyring access write: {}", "Keyring refresh write: {}", "Keyring
// expiry write: {}", "Keyring delete {entry}: {}", each {} being the store's
// error text.
class KeyringTokenStore final : public TokenStore {
 public:
  explicit KeyringTokenStore(std::shared_ptr<platform::Keychain> keychain,
                             std::string service = std::string(kPlaceholderKeychainService));
  std::optional<TokenSet> load() override;
  void save(const TokenSet& tokens) override;
  void clear() override;
  std::string_view backend_name() const override { return "keyring"; }

 private:
  std::unique_ptr<platform::KeychainEntry> open_entry(std::string_view account);

  std::shared_ptr<platform::Keychain> keychain_;
  std::string service_;
};

// The sealed file (see sealed_file.hpp) holding the compact JSON of the set.
// Errors: "Reading token store file", "Token store file truncated", "Token
// store decrypt failed — corrupt file or wrong device key", "Token store
// plaintext is not valid JSON" (cause: the reader's error), "Writing token
// store tmp file", "Renaming token store into place", "Removing token store
// file"; the operating system's error is the cause where there is one.
class EncryptedFileTokenStore final : public TokenStore {
 public:
  EncryptedFileTokenStore(std::filesystem::path path, std::span<const std::uint8_t> key_material);
  std::optional<TokenSet> load() override;
  void save(const TokenSet& tokens) override;
  void clear() override;
  std::string_view backend_name() const override { return "encrypted-file"; }

 private:
  SealedFile file_;
};

// Whether stored secrets (the tokens and the cached user key pair) live in the
// keychain: a probe read of the token store's "probe" entry answers and new
// entries can be written without an unlock prompt.
bool keychain_usable(platform::Keychain& keychain);

// The store for this process. `key_material` keys the file backend: callers
// pass the device key's 32-byte secret seed (DeviceKeyPair::seed()), which
// only this machine knows. Throws util::Error "device key seed is empty —
// cannot derive an encrypted-file key" (before anything else), or the
// product folder's error when the file backend is chosen.
std::unique_ptr<TokenStore> open_token_store(std::span<const std::uint8_t> key_material);
std::unique_ptr<TokenStore> open_token_store(std::span<const std::uint8_t> key_material,
                                             std::shared_ptr<platform::Keychain> keychain);

// Serialises load–refresh–save cycles across processes: hold it from the
// load of an expiring set until the refreshed set is saved. "tokens.lock" in
// the product folder; waits while another process holds it.
FileLock lock_token_store();

}  // namespace zembric::core
