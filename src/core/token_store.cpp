#include "core/token_store.hpp"

#include <fmt/format.h>

#include <mutex>
#include <type_traits>
#include <utility>

#include "core/paths.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::core {
namespace {

constexpr std::string_view kTokenStoreLog = "daemon_core::token_store";

// What the store reports for an entry that is not there where one is needed.
constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";

const SealedFileMessages kTokenFileMessages{
    .reading = "Reading token store file",
    .truncated = "Token store file truncated",
    .decrypt_failed = "Token store decrypt failed — corrupt file or wrong device key",
    .writing = "Writing token store tmp file",
    .renaming = "Renaming token store into place",
    .removing = "Removing token store file",
};

// The JSON form inside tokens.enc: three strings, the expiry in RFC 3339.
struct TokenSetText {
  std::string access_token;
  std::string refresh_token;
  std::string access_expires_at;

  ~TokenSetText() {
    util::wipe(access_token);
    util::wipe(refresh_token);
  }
};

constexpr auto describe_record(std::type_identity<TokenSetText>) {
  return json::record<TokenSetText>(
      "TokenSet", json::field("access_token", &TokenSetText::access_token),
      json::field("refresh_token", &TokenSetText::refresh_token),
      json::field("access_expires_at", &TokenSetText::access_expires_at));
}

}  // namespace

TokenSet::~TokenSet() {
  util::wipe(access_token);
  util::wipe(refresh_token);
}

KeyringTokenStore::KeyringTokenStore(std::shared_ptr<platform::Keychain> keychain,
                                     std::string service)
    : keychain_(std::move(keychain)), service_(std::move(service)) {}

std::unique_ptr<platform::KeychainEntry> KeyringTokenStore::open_entry(std::string_view account) {
  return util::with_context("Failed to open keyring entry",
                            [&] { return keychain_->open(service_, account); });
}

std::optional<TokenSet> KeyringTokenStore::load() {
  // Reads one entry; a missing entry is `missing_ok` or an error.
  auto read = [&](std::string_view account, std::string_view prefix,
                  bool missing_ok) -> std::optional<std::string> {
    auto entry = open_entry(account);
    std::optional<std::string> value;
    try {
      value = entry->read();
    } catch (const platform::KeychainError& error) {
      throw util::Error(fmt::format("{}{}", prefix, platform::keychain_error_text(error)));
    }
    if (!value && !missing_ok) throw util::Error(fmt::format("{}{}", prefix, kNoEntryText));
    return value;
  };

  auto access = read(kAccessTokenEntry, "Keyring access read: ", true);
  if (!access) return std::nullopt;
  TokenSet tokens;
  tokens.access_token = std::move(*access);
  tokens.refresh_token = std::move(*read(kRefreshTokenEntry, "Keyring refresh read: ", false));
  const std::string expiry = *read(kAccessExpiresAtEntry, "Keyring expiry read: ", false);
  tokens.access_expires_at = util::with_context("Stored expiry is not a valid RFC 3339 timestamp",
                                                [&] { return util::parse_rfc3339(expiry); });
  return tokens;
}

void KeyringTokenStore::save(const TokenSet& tokens) {
  const std::string expiry =
      util::format_rfc3339(tokens.access_expires_at, util::UtcSuffix::plus_zero);
  const std::pair<std::string_view, std::string_view> writes[] = {
      {kAccessTokenEntry, tokens.access_token},
      {kRefreshTokenEntry, tokens.refresh_token},
      {kAccessExpiresAtEntry, expiry},
  };
  const std::string_view prefixes[] = {
      "Keyring access write: ", "Keyring refresh write: ", "Keyring expiry write: "};
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    auto entry = open_entry(writes[i].first);
    try {
      entry->write(writes[i].second);
    } catch (const platform::KeychainError& error) {
      throw util::Error(fmt::format("{}{}", prefixes[i], platform::keychain_error_text(error)));
    }
  }
}

void KeyringTokenStore::clear() {
  for (const std::string_view account :
       {kAccessTokenEntry, kRefreshTokenEntry, kAccessExpiresAtEntry}) {
    auto entry = open_entry(account);
    try {
      entry->remove();
    } catch (const platform::KeychainError& error) {
      throw util::Error(
          fmt::format("Keyring delete {}: {}", account, platform::keychain_error_text(error)));
    }
  }
}

EncryptedFileTokenStore::EncryptedFileTokenStore(std::filesystem::path path,
                                                 std::span<const std::uint8_t> key_material)
    : file_(std::move(path), key_material, kTokenFileInfoLabel, kTokenFileMessages) {}

std::optional<TokenSet> EncryptedFileTokenStore::load() {
  const auto plaintext = file_.load();
  if (!plaintext) return std::nullopt;
  return util::with_context("Token store plaintext is not valid JSON", [&] {
    const std::string_view text(reinterpret_cast<const char*>(plaintext->data()),
                                plaintext->size());
    const auto stored = json::read_text<TokenSetText>(text);
    return TokenSet(stored.access_token, stored.refresh_token,
                    util::parse_rfc3339(stored.access_expires_at));
  });
}

void EncryptedFileTokenStore::save(const TokenSet& tokens) {
  std::string text = util::with_context("Serialising TokenSet", [&] {
    return json::write_text(TokenSetText{tokens.access_token, tokens.refresh_token,
                                         util::format_rfc3339(tokens.access_expires_at)});
  });
  try {
    file_.save(util::bytes_of(text));
  } catch (...) {
    util::wipe(text);
    throw;
  }
  util::wipe(text);
}

void EncryptedFileTokenStore::clear() {
  file_.remove();
}

bool keychain_usable(platform::Keychain& keychain) {
  return keychain.probe(kPlaceholderKeychainService, kProbeEntry);
}

std::unique_ptr<TokenStore> open_token_store(std::span<const std::uint8_t> key_material) {
  return open_token_store(key_material, platform::system_keychain());
}

std::unique_ptr<TokenStore> open_token_store(std::span<const std::uint8_t> key_material,
                                             std::shared_ptr<platform::Keychain> keychain) {
  if (key_material.empty()) {
    throw util::Error("device key seed is empty — cannot derive an encrypted-file key");
  }
  if (keychain_usable(*keychain)) {
    ZLOG_DEBUG(kTokenStoreLog, "Using OS keychain for token storage", {"backend", "keyring"});
    return std::make_unique<KeyringTokenStore>(std::move(keychain));
  }
  // A command opens the store several times; one warning per process says it.
  static std::once_flag warned;
  std::call_once(warned, [] {
    ZLOG_WARN(kTokenStoreLog,
              "OS keychain unavailable — falling back to encrypted file (~/.zembric/tokens.enc)",
              {"backend", "encrypted-file"});
  });
  return std::make_unique<EncryptedFileTokenStore>(product_file_path(kTokenFileName), key_material);
}

FileLock lock_token_store() {
  return FileLock(product_file_path(kTokenLockFileName));
}

}  // namespace zembric::core
