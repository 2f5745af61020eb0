#include "platform/keychain.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/secret_service_session.hpp"
#include "support/temp_home.hpp"

namespace zembric::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const KeychainError& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected a KeychainError";
  return {};
}

// Runs a command line made only of fixed words and our own test values.
std::string run(const std::string& command, const std::string& bus_address) {
  const std::string line = "DBUS_SESSION_BUS_ADDRESS='" + bus_address + "' " + command;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

bool secret_library_loaded() {
  void* handle = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

class NoSessionBusTest : public ::testing::Test {
 protected:
  test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST_F(NoSessionBusTest, ProbeSaysNoAtOnceAndCallsNameTheMissingBus) {
  // Each case runs in a process of its own under CTest; an earlier case of a
  // whole-program run may have loaded the library already.
  const bool loaded_before = secret_library_loaded();
  // A bound far above what the probe may take: answering well inside it shows
  // that it did not wait for a bus (or start one).
  auto keychain = secret_service_keychain({.probe_timeout = 60s, .call_timeout = 60s});
  const auto start = Clock::now();
  EXPECT_FALSE(keychain->probe("zembric.example", "probe"));
  EXPECT_LT(Clock::now() - start, 10s);

  auto entry = keychain->open("zembric", "user-vault-keys");
  const std::string expected = "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
  EXPECT_EQ(error_text([&] { entry->read(); }), expected);
  EXPECT_EQ(error_text([&] { entry->write("x"); }), expected);
  EXPECT_EQ(error_text([&] { entry->remove(); }), expected);
  // Nor did it load libsecret and GLib just to learn that: they would stay
  // mapped for the rest of the process's life.
  if (!loaded_before) EXPECT_FALSE(secret_library_loaded());
}

TEST_F(NoSessionBusTest, ABusAddressWithNothingBehindItFailsWithTheConnectError) {
  test::TempDir folder;
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                      "unix:path=" + (folder.path() / "missing.sock").string());
  auto keychain = secret_service_keychain({.probe_timeout = 60s, .call_timeout = 60s});
  EXPECT_FALSE(keychain->probe("zembric.example", "probe"));
  EXPECT_EQ(error_text([&] {
              keychain->open("s", "a")->read();
            }).rfind("cannot connect to the D-Bus session bus: ", 0),
            0u);
}

TEST_F(NoSessionBusTest, ABusThatNeverAnswersIsBoundedByTheTimeOut) {
  // A listening socket that never accepts: the connection is made, the
  // authentication handshake never gets an answer.
  test::TempDir folder;
  const auto path = folder.path() / "silent.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path.string());

  auto keychain = secret_service_keychain({.probe_timeout = 200ms, .call_timeout = 300ms});
  EXPECT_FALSE(keychain->probe("zembric.example", "probe"));
  EXPECT_EQ(error_text([&] { keychain->open("s", "a")->read(); }),
            "the Secret Service did not answer within 300 ms");
  ::close(listener);
}

TEST(KeychainEntryNames, EmptyOrInvalidNamesCannotAddressAnEntry) {
  auto keychain = system_keychain();
  EXPECT_EQ(error_text([&] { keychain->open("", "probe"); }),
            "the keychain entry's service name is empty");
  EXPECT_EQ(error_text([&] { keychain->open("zembric", ""); }),
            "the keychain entry's account name is empty");
  EXPECT_EQ(error_text([&] { keychain->open("zembric", "a\xff"); }),
            "the keychain entry's account name is not valid text");
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::SecretServiceSession::tools_available()) {
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    }
    start(test::SecretServiceSession::Keyring::unlocked);
  }

  void start(test::SecretServiceSession::Keyring keyring) {
    bus_env_.reset();
    session_.reset();
    session_ = std::make_unique<test::SecretServiceSession>(keyring_home_.path(), keyring);
    bus_env_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", session_->address());
  }

  const std::string& address() const { return session_->address(); }

  // Bounds far above the product's: a keyring daemon that has just started
  // answers its first calls slowly on a busy machine, and a probe that ran
  // out of time would pass for a missing keychain.
  std::shared_ptr<Keychain> keychain_ =
      secret_service_keychain({.probe_timeout = 60s, .call_timeout = 60s});

 private:
  test::TempDir keyring_home_;
  std::unique_ptr<test::SecretServiceSession> session_;
  std::unique_ptr<test::ScopedEnv> bus_env_;
};

TEST_F(SecretServiceTest, ReadWriteReplaceAndDeleteOneEntry) {
  EXPECT_TRUE(keychain_->probe("zembric.example", "probe"));
  auto entry = keychain_->open("zembric.example", "access_token");
  EXPECT_EQ(entry->read(), std::nullopt);

  entry->write("first value");
  EXPECT_EQ(entry->read(), "first value");
  entry->write("second value, ünïcode");
  EXPECT_EQ(entry->read(), "second value, ünïcode");

  // Another account of the same service is another entry.
  auto other = keychain_->open("zembric.example", "refresh_token");
  EXPECT_EQ(other->read(), std::nullopt);
  other->write("other");
  EXPECT_EQ(entry->read(), "second value, ünïcode");

  entry->remove();
  EXPECT_EQ(entry->read(), std::nullopt);
  entry->remove();  // a missing entry counts as deleted
  EXPECT_EQ(other->read(), "other");
  // Probing never writes the probe entry.
  EXPECT_EQ(keychain_->open("zembric.example", "probe")->read(), std::nullopt);
}

TEST_F(SecretServiceTest, EntriesAreTheOnesSecretToolSeesAndWrites) {
  keychain_->open("zembric", "user-vault-keys")->write("{\"public_key\":\"x\"}");
  EXPECT_EQ(run("secret-tool lookup service zembric account user-vault-keys", address()),
            "{\"public_key\":\"x\"}");

  run("printf %s from-secret-tool | secret-tool store --label=t service zembric account other",
      address());
  EXPECT_EQ(keychain_->open("zembric", "other")->read(), "from-secret-tool");
}

TEST_F(SecretServiceTest, ALockedKeyringIsUnusableAndNeverPrompts) {
  keychain_->open("zembric.example", "access_token")->write("kept");
  // The same keyring files under a new session whose daemon has no password:
  // the login keyring stays locked. An unlock would need a prompt.
  start(test::SecretServiceSession::Keyring::locked);
  EXPECT_FALSE(keychain_->probe("zembric.example", "probe"));
  auto entry = keychain_->open("zembric.example", "access_token");
  EXPECT_EQ(error_text([&] { entry->read(); }), "the keychain entry is locked");
  EXPECT_EQ(error_text([&] { entry->remove(); }), "the keychain entry is locked");
  EXPECT_EQ(error_text([&] { keychain_->open("zembric.example", "new")->write("v"); }),
            "the default keyring is locked");
}

}  // namespace
}  // namespace zembric::platform
