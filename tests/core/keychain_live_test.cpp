// The token store and the cached user key pair against a real Secret Service
// (gnome-keyring-daemon on a private D-Bus session).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/token_store.hpp"
#include "core/user_keys.hpp"
#include "platform/keychain.hpp"
#include "platform/secret_service_session.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace zembric::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LiveKeychainTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    if (!test::SecretServiceSession::tools_available()) {
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    }
    session_ = std::make_unique<test::SecretServiceSession>(
        keyring_home_.path(), test::SecretServiceSession::Keyring::unlocked);
    bus_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", session_->address());
  }

  // What secret-tool, an independent client, finds in the keychain.
  std::string lookup(const std::string& service, const std::string& account) const {
    const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + session_->address() +
                                "' secret-tool lookup service " + service + " account " + account;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
    return out;
  }

  // Bounds far above the product's: a keyring daemon that has just started
  // answers its first calls slowly on a busy machine, and a probe that ran
  // out of time would pass for a missing keychain.
  std::shared_ptr<platform::Keychain> keychain_ =
      platform::secret_service_keychain({.probe_timeout = 60s, .call_timeout = 60s});

 private:
  test::TempDir keyring_home_;
  std::unique_ptr<test::SecretServiceSession> session_;
  std::unique_ptr<test::ScopedEnv> bus_;
};

TEST_F(LiveKeychainTest, TokensGoToTheKeychainWhenItAnswers) {
  const auto store = open_token_store(util::Bytes(32, 1), keychain_);
  ASSERT_EQ(store->backend_name(), "keyring");
  EXPECT_EQ(store->load(), std::nullopt);

  const TokenSet tokens("at", "rt", util::parse_rfc3339("2025-06-01T12:00:00.5Z"));
  store->save(tokens);
  EXPECT_EQ(store->load(), tokens);
  EXPECT_EQ(lookup("zembric.example", "access_token"), "at");
  EXPECT_EQ(lookup("zembric.example", "access_expires_at"), "2025-06-01T12:00:00.500+00:00");
  EXPECT_FALSE(fs::exists(product_dir() / "tokens.enc"));

  store->clear();
  EXPECT_EQ(store->load(), std::nullopt);
  EXPECT_EQ(lookup("zembric.example", "refresh_token"), "");
}

TEST_F(LiveKeychainTest, TheCachedUserKeyPairGoesToTheKeychainEntry) {
  const X25519KeyPair keys = generate_x25519_key_pair();
  store_cached_user_keys(keys, *keychain_);
  EXPECT_EQ(lookup("zembric", "user-vault-keys"),
            "{\"public_key\":\"" + util::encode_base64url(keys.public_key) +
                "\",\"secret_key\":\"" + util::encode_base64url(keys.secret_key.span()) + "\"}");
  const auto loaded = load_cached_user_keys(*keychain_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->secret_key, keys.secret_key);
  delete_cached_user_keys(*keychain_);
  EXPECT_EQ(load_cached_user_keys(*keychain_), std::nullopt);
  EXPECT_FALSE(fs::exists(product_dir() / "user-keys.enc"));
}

}  // namespace
}  // namespace zembric::core
