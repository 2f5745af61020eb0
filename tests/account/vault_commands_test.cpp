/*
 * Runs the vault, escrow and dispute commands end to end against a scripted service, with the
 * terminal replaced by callbacks. VaultSeams carries those callbacks, which take typed secrets and
 * yes/no answers from queues and record prompts and output in a shared Console. A test usually
 * installs an escrow key, fills the queues, runs a command and then looks at its messages, the
 * service's stored state and the local key cache. The order matters: creating a vault needs the
 * escrow key, and unlocking needs a stored vault.
 */
#include "account/vault_commands.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/sealed_box.hpp"
#include "device_login_fixture.hpp"
#include "util/base64.hpp"

namespace zembric::account {
namespace {

using namespace std::chrono_literals;

// Argon2id is slow by design and many tests derive keys several times, so every command here gets
// this low cost through its seams.
constexpr core::Argon2idCost kCheapCost{1, 8192};
constexpr std::string_view kVaultDelegation = "0b5a3c1e-2f4d-4e6a-9b8c-7d6e5f4a3b2c";

// Typed answers and yes/no answers come from scripts; prompts are recorded.
class VaultCommandTest : public AccountServiceTest {
 protected:
  // The mutex covers the callbacks only. The fixture's own helpers read and fill these members
  // without it, so use them before a command starts or after it has finished.
  struct Console {
    std::mutex mutex;
    std::deque<std::string> typed;
    std::deque<bool> answers;
    std::vector<std::string> prompts;
    std::string out;
  };

  void SetUp() override {
    // The access token is valid for another hour, so commands can use it as it is. Tests about
    // login state overwrite or clear this store.
    open_device_token_store()->save(core::TokenSet("access-0", "refresh-0", util::now_utc() + 1h));
    account.set_admin_secret("admin-s3cret");
  }

  VaultSeams seams() {
    VaultSeams seams;
    seams.cost = kCheapCost;
    // Each callback holds the console that was current when seams() ran. After console_ is
    // replaced, call seams() again, or output still goes to the old console.
    auto console = console_;
    seams.print = [console](std::string_view text) {
      const std::lock_guard lock(console->mutex);
      console->out += text;
    };
    seams.read_secret = [console](std::string_view prompt) {
      const std::lock_guard lock(console->mutex);
      console->prompts.emplace_back(prompt);
      // An empty queue acts like a machine without a terminal. It also catches a command that asks
      // once more than the test expects.
      if (console->typed.empty()) throw util::Error("No such device or address (os error 6)");
      std::string text = console->typed.front();
      console->typed.pop_front();
      return text;
    };
    seams.confirm = [console](std::string_view prompt) {
      const std::lock_guard lock(console->mutex);
      console->prompts.emplace_back(prompt);
      // With no scripted answer left the reply is no. Both steps check for an empty queue first,
      // since front and pop_front must not be called on one.
      const bool yes = !console->answers.empty() && console->answers.front();
      if (!console->answers.empty()) console->answers.pop_front();
      return yes;
    };
    return seams;
  }
  // Replaces whatever is still queued and does not append, so leftovers from an earlier command
  // cannot answer a later prompt.
  void type(std::vector<std::string> texts) { console_->typed.assign(texts.begin(), texts.end()); }
  void answer(std::vector<bool> answers) {
    console_->answers.assign(answers.begin(), answers.end());
  }
  const std::string& out() const { return console_->out; }
  const std::vector<std::string>& prompts() const { return console_->prompts; }

  template <class MakeTask>
  std::vector<std::string> failure(MakeTask make) {
    // Gives the messages from the outermost inward; an empty list means that the command
    // succeeded.
    return chain_of(failure_of_void(make));
  }

  // escrow init with this credential; returns the escrow public key.
  std::string install_escrow(std::string credential) {
    // Queued twice because escrow init asks for the credential and then for its confirmation.
    type({credential, credential});
    EXPECT_EQ(failure_of_void([&] {
                return run_escrow_init(base_url(), std::string("admin-s3cret"), seams());
              }),
              nullptr);
    const auto upload = nlohmann::json::parse(*account.stored_escrow_key());
    // A fresh console drops the prompts and output of escrow init, so a test's checks see only its
    // own command.
    console_ = std::make_shared<Console>();
    return upload.at("publicKey").get<std::string>();
  }

  std::shared_ptr<Console> console_ = std::make_shared<Console>();
};

// The passphrase starts with a space on purpose. The stored vault must open with that exact text,
// which shows that it is not trimmed before the key is derived.
TEST_F(VaultCommandTest, SetupCreatesUploadsAndCachesAVaultThatOpens) {
  install_escrow("escrow pass");
  type({" my pass", " my pass"});
  ASSERT_EQ(failure([&] { return run_vault_setup(base_url(), seams()); }),
            std::vector<std::string>{});
  EXPECT_EQ(prompts(),
            (std::vector<std::string>{"New encryption passphrase: ", "Confirm passphrase: "}));
  EXPECT_TRUE(out().ends_with(
      "you can turn that off later.\nEncryption vault created and cached locally.\n"))
      << out();
  const auto stored = nlohmann::json::parse(*account.stored_key_vault());
  const auto keys = core::unlock_user_vault_json(stored.at("blob").get<std::string>(), " my pass");
  EXPECT_EQ(util::encode_base64url(keys.public_key), stored.at("publicKey").get<std::string>());
  // The cache must hold the same key pair as the uploaded vault, not merely some pair.
  const auto cached = core::load_cached_user_keys();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->public_key, keys.public_key);
}

TEST_F(VaultCommandTest, MismatchedPassphrasesUploadAndCacheNothing) {
  install_escrow("escrow pass");
  type({"first", "second"});
  // The list holds a single message, so the mismatch is reported directly, with no outer text
  // wrapped around it.
  EXPECT_EQ(failure([&] { return run_vault_setup(base_url(), seams()); }),
            std::vector<std::string>{"passphrases do not match"});
  EXPECT_FALSE(account.stored_key_vault());
  EXPECT_FALSE(core::load_cached_user_keys());
}

TEST_F(VaultCommandTest, SetupWithAnExistingVaultOnlyUnlocksIt) {
  install_escrow("escrow pass");
  type({"pw", "pw"});
  ASSERT_EQ(failure([&] { return run_vault_setup(base_url(), seams()); }),
            std::vector<std::string>{});
  const auto first_upload = account.stored_key_vault();
  // Setup has just cached the keys. Without this removal the last check would pass even if the
  // second run cached nothing.
  core::delete_cached_user_keys();
  console_ = std::make_shared<Console>();
  // One entry is enough, as an existing vault needs no confirmation. A second prompt would find
  // the queue empty and throw.
  type({"pw"});
  ASSERT_EQ(failure([&] { return run_vault_setup(base_url(), seams()); }),
            std::vector<std::string>{});
  EXPECT_EQ(prompts(),
            std::vector<std::string>{"Encryption passphrase (to unlock your existing vault): "});
  EXPECT_EQ(out(), "Vault unlocked and cached locally.\n");
  // The stored upload is unchanged, so the second setup did not replace the vault with a new one.
  EXPECT_EQ(account.stored_key_vault(), first_upload);
  EXPECT_TRUE(core::load_cached_user_keys());
}

TEST_F(VaultCommandTest, UnlockAndLock) {
  // Run before any setup, so the service has no vault to give and the message points to the
  // command that makes one.
  EXPECT_EQ(failure([&] { return run_vault_unlock(base_url(), seams()); }),
            std::vector<std::string>{"no vault found - run `zembric vault setup` first"});
  install_escrow("escrow pass");
  type({"pw", "pw"});
  ASSERT_EQ(failure([&] { return run_vault_setup(base_url(), seams()); }),
            std::vector<std::string>{});
  vault_lock(seams());
  EXPECT_FALSE(core::load_cached_user_keys());
  EXPECT_TRUE(out().ends_with(
      "Cached encryption key removed. Run `zembric vault unlock` to restore access.\n"));

  // Follows the lock, so a failed unlock cannot be hidden by keys that are still cached.
  type({"wrong"});
  const auto wrong = failure([&] { return run_vault_unlock(base_url(), seams()); });
  ASSERT_FALSE(wrong.empty());
  EXPECT_EQ(wrong.front(), "wrong passphrase or corrupt vault");
  type({"pw"});
  ASSERT_EQ(failure([&] { return run_vault_unlock(base_url(), seams()); }),
            std::vector<std::string>{});
  EXPECT_TRUE(core::load_cached_user_keys());
  // Nothing cached still reports the removal.
  vault_lock(seams());
  vault_lock(seams());
}

struct PassphraseCase {
  std::string name;
  std::vector<std::string> typed;  // none: no terminal
  std::vector<std::string> chain;
};

class PassphraseTest : public VaultCommandTest,
                       public ::testing::WithParamInterface<PassphraseCase> {};

TEST_P(PassphraseTest, RefusedBeforeAnyVaultIsMade) {
  // The escrow key is in place, so the refusal can come only from the passphrase and not from the
  // earlier check for a missing key.
  install_escrow("escrow pass");
  type(GetParam().typed);
  EXPECT_EQ(failure([&] { return run_vault_setup(base_url(), seams()); }), GetParam().chain);
  EXPECT_FALSE(account.stored_key_vault());
}

// Three spaces count as empty, although a space within a longer passphrase is kept. With nothing
// typed, the chain shows the command's own message first and the terminal's error as its cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassphraseTest,
    ::testing::Values(
        PassphraseCase{"Blank", {"   "}, {"passphrase cannot be empty"}},
        PassphraseCase{"Empty", {""}, {"passphrase cannot be empty"}},
        PassphraseCase{
            "NoTerminal", {}, {"reading passphrase", "No such device or address (os error 6)"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(VaultCommandTest, SetupWithoutEscrowKeyNamesTheAdminStep) {
  const auto chain = failure([&] { return run_vault_setup(base_url(), seams()); });
  // At least two messages: the advice for the user comes first and the underlying cause stays
  // attached below it.
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain.front(),
            "the platform escrow key is not set up yet - ask an admin to run `zembric escrow init` "
            "first");
  // The missing key is noticed before the user is asked to invent a passphrase.
  EXPECT_TRUE(prompts().empty());
}

TEST_F(VaultCommandTest, LoginStateBecomesTheCommandsOwnText) {
  open_device_token_store()->clear();
  EXPECT_EQ(failure([&] { return run_vault_unlock(base_url(), seams()); }),
            std::vector<std::string>{"Not logged in. Run `zembric login` first."});
  // This token expires at once, so the command must refresh it. The service accepts only
  // "refresh-other", which makes the refresh with "refresh-stale" fail and leads to the
  // expired-session text.
  open_device_token_store()->save(core::TokenSet("a", "refresh-stale", util::now_utc()));
  account.accept_refresh_token("refresh-other");
  EXPECT_EQ(failure([&] { return run_vault_unlock(base_url(), seams()); }),
            std::vector<std::string>{"Your Zembric session expired. Run `zembric login` again."});
}

TEST_F(VaultCommandTest, EscrowAndDisputeNeedTheAdminSecretBeforeAnything) {
  const auto none = std::optional<std::string>();
  EXPECT_EQ(failure([&] { return run_escrow_init(base_url(), none, seams()); }),
            std::vector<std::string>{std::string(kMissingAdminSecret)});
  EXPECT_EQ(failure([&] {
              return run_dispute_open(base_url(), std::string(kVaultDelegation), none, seams());
            }),
            std::vector<std::string>{std::string(kMissingAdminSecret)});
  // Checked after both commands, so neither of them contacted the service or prompted before it
  // missed the secret.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(prompts().empty());
}

TEST_F(VaultCommandTest, EscrowCredentialsMustMatch) {
  type({"one", "two"});
  EXPECT_EQ(
      failure([&] { return run_escrow_init(base_url(), std::string("admin-s3cret"), seams()); }),
      std::vector<std::string>{"credentials do not match"});
  EXPECT_FALSE(account.stored_escrow_key());
}

TEST_F(VaultCommandTest, DisputeOpensTheEscrowCopyAndCleansTheText) {
  const std::string escrow_key = install_escrow("escrow pass");
  // Mixes text to keep with an escape sequence. Of "\x1b]0;owned\x07" only the two control bytes
  // go, leaving "]0;owned", while the tab stays. The output ends in two newlines: the result's own
  // and one more from the command.
  const std::string result = "the answer\tis\x1b]0;owned\x07 42\n";
  // Sealing needs only the public key, which is why install_escrow returns it. Opening needs the
  // secret half, which the command unlocks with the admin credential.
  const auto sealed =
      core::seal_box(std::span(reinterpret_cast<const std::uint8_t*>(result.data()), result.size()),
                     core::decode_vault_public_key(escrow_key));
  account.set_dispute_result(std::string(kVaultDelegation), util::encode_base64url(sealed));

  // The sealed copy is already stored, so this failure comes from the credential even though the
  // message names both possible reasons.
  type({"wrong pass"});
  const auto wrong = failure([&] {
    return run_dispute_open(base_url(), std::string(kVaultDelegation), std::string("admin-s3cret"),
                            seams());
  });
  ASSERT_FALSE(wrong.empty());
  EXPECT_EQ(wrong.front(), "wrong admin credential, or no escrow copy for this delegation");

  console_ = std::make_shared<Console>();
  type({"escrow pass"});
  ASSERT_EQ(failure([&] {
              return run_dispute_open(base_url(), std::string(kVaultDelegation),
                                      std::string("admin-s3cret"), seams());
            }),
            std::vector<std::string>{});
  EXPECT_EQ(prompts(), std::vector<std::string>{"Admin credential (escrow): "});
  EXPECT_EQ(out(), "--- dispute: delegation " + std::string(kVaultDelegation) +
                       " result ---\nthe answer\tis]0;owned 42\n\n");
}

// The two flags set up the service before the offer is made; answers and typed then script the
// user's side. Only the end of the output is compared.
struct OfferCase {
  std::string name;
  bool escrow_installed;
  bool vault_exists;
  std::vector<bool> answers;
  std::vector<std::string> typed;
  std::string out_end;
};

class OfferVaultTest : public VaultCommandTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(OfferVaultTest, ReportsItsOwnOutcomeAndNeverFails) {
  // Escrow first, then the vault, since setup refuses to run without the escrow key.
  if (GetParam().escrow_installed) install_escrow("escrow pass");
  if (GetParam().vault_exists) {
    type({"pw", "pw"});
    ASSERT_EQ(failure([&] { return run_vault_setup(base_url(), seams()); }),
              std::vector<std::string>{});
    // The offer stays silent while keys are cached, so they are removed to reach the unlock
    // question.
    core::delete_cached_user_keys();
    console_ = std::make_shared<Console>();
  }
  answer(GetParam().answers);
  type(GetParam().typed);
  // Holds for all cases, including the mismatch: after a successful login a vault problem is
  // printed and does not fail the command.
  ASSERT_EQ(failure([&] { return offer_vault_after_login(base_url(), seams()); }),
            std::vector<std::string>{});
  EXPECT_TRUE(out().ends_with(GetParam().out_end)) << out();
}

// Creating takes a yes and two matching passphrases, unlocking a yes and one. In CreateMismatch
// the setup error is not lost but appears in brackets within the output.
INSTANTIATE_TEST_SUITE_P(
    Cases, OfferVaultTest,
    ::testing::Values(
        OfferCase{"NoEscrowKey",
                  false,
                  false,
                  {},
                  {},
                  "\nEnd-to-end encryption is not enabled on this server yet.\n"
                  "Once an admin runs `zembric escrow init`, set yours with `zembric vault "
                  "setup`.\n"},
        OfferCase{"CreateDeclined",
                  true,
                  false,
                  {false},
                  {},
                  "can never read them. The passphrase NEVER leaves this machine.\n"
                  "Skipped. Run `zembric vault setup` whenever you want encrypted results.\n"},
        OfferCase{"CreateAccepted",
                  true,
                  false,
                  {true},
                  {"pw", "pw"},
                  "Encryption vault created and cached locally.\n"},
        OfferCase{"CreateMismatch",
                  true,
                  false,
                  {true},
                  {"pw", "other"},
                  "(Skipped encryption-vault setup: passphrases do not match)\n"
                  "You can set it up anytime with: zembric vault setup\n"},
        OfferCase{"UnlockDeclined",
                  true,
                  true,
                  {false},
                  {},
                  "Skipped. Run `zembric vault unlock` when you want end-to-end results here.\n"},
        OfferCase{
            "UnlockAccepted", true, true, {true}, {"pw"}, "Vault unlocked and cached locally.\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(VaultCommandTest, OfferSaysNothingWhenKeysAreCached) {
  // Any cached pair is enough here: this one belongs to no vault, and the offer neither compares
  // it nor asks the service.
  core::store_cached_user_keys(core::generate_x25519_key_pair());
  ASSERT_EQ(failure([&] { return offer_vault_after_login(base_url(), seams()); }),
            std::vector<std::string>{});
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace zembric::account
