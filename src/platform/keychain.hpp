#pragma once
// The operating system's credential store: generic secrets (texts) addressed
// by a service name and an account name. On Linux this is the Secret Service
// (GNOME Keyring, KWallet, KeePassXC, ...) reached over the D-Bus session bus.
//
// A daemon must never make the store ask the user anything: a locked keyring
// counts as unusable (it is never unlocked from here), and every call is
// bounded by a time-out, so a store that does not answer cannot hang the
// caller. All calls block: from a coroutine, run them through
// async::run_blocking.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zembric::platform {

// Any failure of the store other than "no such entry": no session bus, no
// Secret Service, a locked keyring, a time-out, a refused call. The message is
// the store's own description of what went wrong.
class KeychainError : public util::Error {
 public:
  using util::Error::Error;
};

// The error with its causes, for a message that names the failed step.
std::string keychain_error_text(const KeychainError& error);

// One (service, account) entry.
class KeychainEntry {
 public:
  virtual ~KeychainEntry() = default;

  // The stored secret, or nothing when the entry does not exist. The caller
  // wipes the returned text when it holds a secret.
  virtual std::optional<std::string> read() = 0;
  // Creates the entry or replaces its secret.
  virtual void write(std::string_view secret) = 0;
  // Deletes the entry; a missing entry counts as deleted.
  virtual void remove() = 0;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // A handle on one entry; touches nothing. Throws KeychainError when the
  // names cannot address an entry (empty, or not valid text for the store).
  virtual std::unique_ptr<KeychainEntry> open(std::string_view service,
                                              std::string_view account) = 0;

  // Whether the store can be used right now without asking the user: a read
  // of (service, account) answers (a value or "no such entry") and a new entry
  // could be written without unlocking anything. Never throws; with no session
  // bus it answers false at once, without trying to start one.
  virtual bool probe(std::string_view service, std::string_view account) = 0;
};

struct SecretServiceOptions {
  // Bound of a probe (connect, open the service, one search).
  std::chrono::milliseconds probe_timeout{2000};
  // Bound of every read, write and delete.
  std::chrono::milliseconds call_timeout{10000};
};

// The Secret Service on the session bus named by DBUS_SESSION_BUS_ADDRESS
// (or $XDG_RUNTIME_DIR/bus). Entries carry the attributes "service" and
// "account", so `secret-tool lookup service S account A` finds them; new
// entries go to the default collection.
std::shared_ptr<Keychain> secret_service_keychain(const SecretServiceOptions& options = {});

// The platform's credential store with default options.
std::shared_ptr<Keychain> system_keychain();

}  // namespace zembric::platform
