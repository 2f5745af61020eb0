#include "account/vault_commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>

#include "account/auth_error.hpp"
#include "account/device_login.hpp"
#include "account/vault_client.hpp"
#include "async/blocking.hpp"
#include "console/console_text.hpp"
#include "core/key_vault.hpp"
#include "json/io.hpp"
#include "platform/hidden_input.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zembric::account {
namespace {

// A typed secret, wiped when it goes.
struct Secret {
  std::string text;
  ~Secret() { util::wipe(text); }
};

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

struct Console {
  explicit Console(const VaultSeams& seams)
      : print(seams.print ? seams.print : write_stdout),
        read_secret(seams.read_secret
                        ? seams.read_secret
                        : std::function<std::string(std::string_view)>(platform::read_hidden_line)),
        confirm(seams.confirm ? seams.confirm
                              : std::function<bool(std::string_view)>(confirm_default_yes)) {}

  async::Task<Secret> passphrase(std::string prompt) const {
    co_return Secret{co_await async::run_blocking(
        [read = read_secret, prompt] { return read_vault_passphrase(prompt, read); })};
  }
  async::Task<bool> ask(std::string prompt) const {
    co_return co_await async::run_blocking([ask = confirm, prompt] { return ask(prompt); });
  }

  std::function<void(std::string_view)> print;
  std::function<std::string(std::string_view)> read_secret;
  std::function<bool(std::string_view)> confirm;
};

async::Task<void> unlock_vault_blob(std::string vault_json, const Secret& passphrase,
                                    const VaultSeams& seams) {
  co_await async::run_blocking([vault_json = std::move(vault_json),
                                secret = std::make_shared<const Secret>(passphrase),
                                store_cached = seams.store_cached] {
    const core::X25519KeyPair keys = util::with_context("wrong passphrase or corrupt vault", [&] {
      return core::unlock_user_vault_json(vault_json, secret->text);
    });
    store_cached(keys);
  });
}

// Steps shared by `vault setup` and the onboarding: two prompts, creation,
// upload, caching.
async::Task<void> create_vault(const ServiceSession& session, std::string escrow_public_key,
                               const Console& console, const VaultSeams& seams) {
  const Secret first = co_await console.passphrase("New encryption passphrase: ");
  const Secret second = co_await console.passphrase("Confirm passphrase: ");
  if (first.text != second.text) throw util::Error("passphrases do not match");
  auto setup = co_await async::run_blocking(
      [secret = std::make_shared<const Secret>(first), escrow_public_key, cost = seams.cost] {
        return core::setup_user_vault(secret->text, escrow_public_key, cost.ops, cost.mem);
      });
  co_await store_key_vault(session, key_vault_upload_from(setup));
  co_await async::run_blocking(
      [store_cached = seams.store_cached, keys = std::make_shared<const core::X25519KeyPair>(
                                              setup.key_pair)] { store_cached(*keys); });
  console.print("Encryption vault created and cached locally.\n");
}

// The commands obtain their token once, with their own texts for a missing
// login, and make every call of the command with it.
async::Task<ServiceSession> vault_session(const std::string& base_url, const TokenAccess& access) {
  co_return ServiceSession(base_url, fixed_token(co_await vault_access_token(base_url, access)));
}

void require_admin_secret(const std::optional<std::string>& admin_secret) {
  if (!admin_secret) throw util::Error(std::string(kMissingAdminSecret));
}

}  // namespace

async::Task<std::string> vault_access_token(std::string base_url, TokenAccess access) {
  try {
    co_return co_await get_access_token(std::move(base_url), std::move(access));
  } catch (const AuthError& error) {
    switch (error.kind()) {
      case AuthErrorKind::NotLoggedIn:
        throw util::Error("Not logged in. Run `zembric login` first.");
      case AuthErrorKind::InvalidGrant:
        throw util::Error("Your Zembric session expired. Run `zembric login` again.");
      case AuthErrorKind::Transient:
        if (error.carried()) std::rethrow_exception(error.carried());
        throw;
    }
    throw;
  }
}

std::string read_vault_passphrase(std::string_view prompt,
                                  const std::function<std::string(std::string_view)>& read_secret) {
  Secret typed{util::with_context("reading passphrase", [&] { return read_secret(prompt); })};
  if (is_blank(typed.text)) throw util::Error("passphrase cannot be empty");
  return std::move(typed.text);
}

bool confirm_default_yes(std::string_view prompt) {
  if (::isatty(STDIN_FILENO) != 1) return false;
  write_stdout(prompt);
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    if (std::cin.bad()) throw util::Error("reading the answer from standard input");
    return false;
  }
  std::string lowered(trim(answer));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.empty() || lowered == "y" || lowered == "yes";
}

async::Task<void> run_vault_setup(std::string base_url, VaultSeams seams) {
  const Console console(seams);
  const ServiceSession session = co_await vault_session(base_url, seams.access);
  const auto existing = co_await fetch_key_vault(session);
  if (existing) {
    const Secret passphrase =
        co_await console.passphrase("Encryption passphrase (to unlock your existing vault): ");
    co_await unlock_vault_blob(*existing, passphrase, seams);
    console.print("Vault unlocked and cached locally.\n");
    co_return;
  }
  std::string escrow_key;
  try {
    escrow_key = co_await fetch_escrow_public_key(session);
  } catch (...) {
    util::rethrow_with_context(
        "the platform escrow key is not set up yet - ask an admin to run `zembric escrow init` "
        "first");
  }
  console.print(
      "Set an encryption passphrase. It protects your task results end-to-end and is\n"
      "NEVER sent to the server. Account recovery is ON by default (an admin can recover\n"
      "your key via escrow if you forget it); you can turn that off later.\n");
  co_await create_vault(session, std::move(escrow_key), console, seams);
}

async::Task<void> run_vault_unlock(std::string base_url, VaultSeams seams) {
  const Console console(seams);
  const ServiceSession session = co_await vault_session(base_url, seams.access);
  const auto existing = co_await fetch_key_vault(session);
  if (!existing) throw util::Error("no vault found - run `zembric vault setup` first");
  const Secret passphrase = co_await console.passphrase("Encryption passphrase: ");
  co_await unlock_vault_blob(*existing, passphrase, seams);
  console.print("Vault unlocked and cached locally.\n");
}

void vault_lock(VaultSeams seams) {
  seams.delete_cached();
  (seams.print ? seams.print : write_stdout)(
      "Cached encryption key removed. Run `zembric vault unlock` to restore access.\n");
}

async::Task<void> offer_vault_after_login(std::string base_url, VaultSeams seams) {
  const Console console(seams);
  std::optional<std::string> failure;
  try {
    std::optional<core::X25519KeyPair> cached = co_await async::run_blocking(seams.load_cached);
    if (cached) co_return;  // the pair wipes its secret when it goes

    const ServiceSession session = co_await vault_session(base_url, seams.access);
    const auto existing = co_await fetch_key_vault(session);
    if (existing) {
      console.print(
          "\nYou already have an encryption vault. Unlock it to use it on this device\n"
          "(or skip and run `zembric vault unlock` later).\n");
      if (!co_await console.ask("Unlock your encryption vault now? [Y/n] ")) {
        console.print(
            "Skipped. Run `zembric vault unlock` when you want end-to-end results here.\n");
        co_return;
      }
      const Secret passphrase = co_await console.passphrase("Encryption passphrase: ");
      co_await unlock_vault_blob(*existing, passphrase, seams);
      console.print("Vault unlocked and cached locally.\n");
      co_return;
    }
    std::optional<std::string> escrow_key;
    try {
      escrow_key = co_await fetch_escrow_public_key(session);
    } catch (const std::exception&) {
    }
    if (!escrow_key) {
      console.print(
          "\nEnd-to-end encryption is not enabled on this server yet.\n"
          "Once an admin runs `zembric escrow init`, set yours with `zembric vault setup`.\n");
      co_return;
    }
    console.print(
        "\nSet up end-to-end encryption so your task results are sealed and the platform\n"
        "can never read them. The passphrase NEVER leaves this machine.\n");
    if (!co_await console.ask("Create your encryption vault now? [Y/n] ")) {
      console.print("Skipped. Run `zembric vault setup` whenever you want encrypted results.\n");
      co_return;
    }
    co_await create_vault(session, std::move(*escrow_key), console, seams);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    console.print(fmt::format("(Skipped encryption-vault setup: {})\n", *failure));
    console.print("You can set it up anytime with: zembric vault setup\n");
  }
}

async::Task<void> run_escrow_init(std::string base_url, std::optional<std::string> admin_secret,
                                  VaultSeams seams) {
  require_admin_secret(admin_secret);
  const Secret secret{std::move(*admin_secret)};
  const Console console(seams);
  const ServiceSession session = co_await vault_session(base_url, seams.access);
  console.print(
      "Create the platform escrow key. The admin credential protects the escrow secret -\n"
      "keep it safe: it is required to decrypt results in a dispute or to recover a user\n"
      "key. It is never sent to the server.\n");
  const Secret first = co_await console.passphrase("Admin credential (escrow): ");
  const Secret second = co_await console.passphrase("Confirm admin credential: ");
  if (first.text != second.text) throw util::Error("credentials do not match");
  auto created = co_await async::run_blocking(
      [secret = std::make_shared<const Secret>(first), cost = seams.cost] {
        return core::create_key_vault_with_params(secret->text, cost.ops, cost.mem);
      });
  const std::string blob_json = util::with_context(
      "serialising escrow blob", [&] { return core::write_key_vault_blob_json(created.vault); });
  const std::string public_key = util::encode_base64url(created.key_pair.public_key);
  co_await post_escrow_key(session, secret.text, blob_json, public_key);
  console.print("Escrow key installed. Users can now set up their vaults.\n");
}

async::Task<void> run_dispute_open(std::string base_url, std::string delegation_id,
                                   std::optional<std::string> admin_secret, VaultSeams seams) {
  require_admin_secret(admin_secret);
  const Secret secret{std::move(*admin_secret)};
  const auto id = util::Uuid::parse(delegation_id);
  const Console console(seams);
  const ServiceSession session = co_await vault_session(base_url, seams.access);
  const std::string blob_json = co_await fetch_escrow_blob(session, secret.text);
  const std::string sealed_text = co_await fetch_dispute_escrow_result(session, secret.text, id);
  const Secret credential = co_await console.passphrase("Admin credential (escrow): ");
  const auto blob = util::with_context(
      "parsing escrow blob", [&] { return json::read_text<core::KeyVaultBlob>(blob_json); });
  const util::Bytes sealed = util::with_context(
      "decoding escrow result", [&] { return util::decode_base64url(trim(sealed_text)); });
  util::Bytes plain = co_await async::run_blocking(
      [blob, sealed, secret = std::make_shared<const Secret>(credential)] {
        return util::with_context(
            "wrong admin credential, or no escrow copy for this delegation",
            [&] { return core::open_sealed_with_key_vault(blob, secret->text, sealed); });
      });
  std::string text(plain.begin(), plain.end());
  util::wipe(plain);
  console.print(fmt::format("--- dispute: delegation {} result ---\n{}\n", delegation_id,
                            console::strip_terminal_controls(text)));
  util::wipe(text);
}

}  // namespace zembric::account
