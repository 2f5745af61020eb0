#pragma once
// The console commands around end-to-end encryption keys: the user's vault
// (`vault setup`, `vault unlock`, `vault lock`, and the offer after
// `login`) and the administrator's escrow key (`escrow init`, `dispute
// open`). Passphrases and the admin credential are typed at the terminal
// without echo, never leave the machine and are wiped after use; the platform
// admin secret only goes into the X-Admin-Secret header.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/access_token.hpp"
#include "async/runtime.hpp"
#include "core/key_vault.hpp"
#include "core/user_keys.hpp"

namespace zembric::account {

// What the commands reach outside themselves; tests replace these.
struct VaultSeams {
  TokenAccess access{};
  // Standard output when empty.
  std::function<void(std::string_view)> print{};
  // Hidden terminal input (platform::read_hidden_line) when empty. Blocking.
  std::function<std::string(std::string_view prompt)> read_secret{};
  // The yes/no question on standard input when empty. Blocking.
  std::function<bool(std::string_view prompt)> confirm{};
  core::Argon2idCost cost = core::kVaultArgon2idCost;
  std::function<std::optional<core::X25519KeyPair>()> load_cached = [] {
    return core::load_cached_user_keys();
  };
  std::function<void(const core::X25519KeyPair&)> store_cached = [](const core::X25519KeyPair& k) {
    core::store_cached_user_keys(k);
  };
  std::function<void()> delete_cached = [] { core::delete_cached_user_keys(); };
};

// get_access_token with the commands' own texts: "Not logged in. Run
// `zembric login` first." and "Your Zembric session expired. Run `zembric
// login` again."; a Transient failure is passed on as the error it carries.
async::Task<std::string> vault_access_token(std::string base_url, TokenAccess access = {});

// The secret typed after `prompt`. Errors: "reading passphrase" over the
// terminal's error; "passphrase cannot be empty" for an empty or blank text.
std::string read_vault_passphrase(std::string_view prompt,
                                  const std::function<std::string(std::string_view)>& read_secret);

// False without printing when standard input is not a terminal; else the
// prompt, one line, and yes for "", "y", "yes" (trimmed, any case).
bool confirm_default_yes(std::string_view prompt);

inline constexpr std::string_view kMissingAdminSecret =
    "missing platform admin secret. Pass --admin-secret <value> or set ZEMBRIC_ADMIN_SECRET "
    "(the same X-Admin-Secret your backend is configured with).";

async::Task<void> run_vault_setup(std::string base_url, VaultSeams seams = {});
async::Task<void> run_vault_unlock(std::string base_url, VaultSeams seams = {});
void vault_lock(VaultSeams seams = {});
// Never fails: every failure becomes the two skip lines.
async::Task<void> offer_vault_after_login(std::string base_url, VaultSeams seams = {});
async::Task<void> run_escrow_init(std::string base_url, std::optional<std::string> admin_secret,
                                  VaultSeams seams = {});
// The result is printed without terminal control characters.
async::Task<void> run_dispute_open(std::string base_url, std::string delegation_id,
                                   std::optional<std::string> admin_secret, VaultSeams seams = {});

}  // namespace zembric::account
