#include "platform/keychain.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/secret_api.hpp"
#include "util/utf8.hpp"

namespace zembric::platform {
namespace {

const detail::SecretApi& api() {
  return detail::secret_api();
}

// Matching on the two attributes alone (not on the schema name) lets entries
// written by other tools with the same attributes, such as secret-tool, be
// found too.
const SecretSchema kCredentialSchema = {
    "org.zembric.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct GObjectUnref {
  void operator()(gpointer object) const { api().g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ItemListFree {
  void operator()(GList* list) const { api().g_list_free_full(list, api().g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { api().g_hash_table_unref(table); }
};

struct SecretValueUnref {
  void operator()(SecretValue* value) const { api().secret_value_unref(value); }
};

// Owns a GError filled by a GLib call.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() {
    if (error_ != nullptr) api().g_error_free(error_);
  }
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const {
    return error_ != nullptr && error_->message != nullptr ? error_->message : "unknown error";
  }

 private:
  GError* error_ = nullptr;
};

// Cancels every GLib call made with cancellable() once the time is up. The
// sync calls of libsecret honour the cancellable, so a store that never
// answers cannot hold the caller longer than the bound.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds bound)
      : bound_(bound), cancellable_(api().g_cancellable_new()) {
    watcher_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!finished_changed_.wait_for(lock, bound_, [this] { return finished_; })) {
        api().g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_changed_.notify_all();
    watcher_.join();
  }

  GCancellable* cancellable() const { return cancellable_.get(); }

  [[noreturn]] void fail(std::string_view what, const GErrorSlot& error) const {
    if (api().g_cancellable_is_cancelled(cancellable_.get())) {
      throw KeychainError(
          fmt::format("the Secret Service did not answer within {} ms", bound_.count()));
    }
    throw KeychainError(fmt::format("{}: {}", what, error.message()));
  }

 private:
  std::chrono::milliseconds bound_;
  GObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
  std::thread watcher_;
};

// GLib would otherwise try to autolaunch a bus (spawning dbus-launch) when no
// address is known; a daemon without a session wants a quick "no" instead.
void require_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') {
    struct stat info {};
    const std::string bus = std::string(runtime) + "/bus";
    if (::stat(bus.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return;
  }
  throw KeychainError("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

// The calls of one keychain operation run with their own thread-default main
// context, drained at the end. GDBus queues the release of signal
// subscriptions on the context that made them; left undrained, those queued
// releases keep GLib's shared session-bus connection alive after its bus has
// gone, and every later call would find that dead connection.
class ScopedMainContext {
 public:
  ScopedMainContext() : context_(api().g_main_context_new()) {
    api().g_main_context_push_thread_default(context_);
  }
  ScopedMainContext(const ScopedMainContext&) = delete;
  ScopedMainContext& operator=(const ScopedMainContext&) = delete;
  ~ScopedMainContext() {
    while (api().g_main_context_iteration(context_, FALSE)) {
    }
    api().g_main_context_pop_thread_default(context_);
    api().g_main_context_unref(context_);
  }

 private:
  GMainContext* context_;
};

// One connection to the Secret Service, for the length of one call.
class Session {
 public:
  // Opened only once require_session_bus() has passed: checking first spares
  // a process without a bus from loading libsecret and GLib (some 2.5 MB
  // resident for the rest of its life) for the same answer.
  explicit Session(const Deadline& deadline) : deadline_(deadline) {
    GErrorSlot error;
    // libsecret always talks over GLib's shared session-bus connection;
    // holding it here makes libsecret use this one.
    bus_.reset(api().g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), error.out()));
    if (!bus_) deadline.fail("cannot connect to the D-Bus session bus", error);
    // Otherwise the shared connection ends the whole process when the bus
    // goes away; a daemon may outlive its login session's bus.
    api().g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    if (api().g_dbus_connection_is_closed(bus_.get())) {
      throw KeychainError("the D-Bus session bus connection is closed");
    }
    service_.reset(api().secret_service_open_sync(api().secret_service_get_type(), nullptr,
                                                  SECRET_SERVICE_OPEN_SESSION,
                                                  deadline.cancellable(), error.out()));
    if (!service_) deadline.fail("cannot open the Secret Service", error);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Unlocked and locked items with these attributes; secrets loaded only for
  // unlocked ones (nothing is ever unlocked from here).
  ItemList search(GHashTable* attributes, bool load_secrets) {
    GErrorSlot error;
    const int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    ItemList items(api().secret_service_search_sync(service_.get(), &kCredentialSchema, attributes,
                                                    static_cast<SecretSearchFlags>(flags),
                                                    deadline_.cancellable(), error.out()));
    if (error) deadline_.fail("searching the keychain failed", error);
    return items;
  }

  // The default collection when it exists and is unlocked; else nothing, with
  // the reason in `why`.
  GObjectPtr<SecretCollection> writable_collection(std::string& why) {
    GErrorSlot error;
    GObjectPtr<SecretCollection> collection(api().secret_collection_for_alias_sync(
        service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline_.cancellable(),
        error.out()));
    if (error) deadline_.fail("looking up the default keyring failed", error);
    if (!collection) {
      why = "there is no default keyring";
      return nullptr;
    }
    if (api().secret_collection_get_locked(collection.get())) {
      why = "the default keyring is locked";
      return nullptr;
    }
    return collection;
  }

 private:
  const Deadline& deadline_;
  // Declared before the objects below: it is drained after they are released.
  ScopedMainContext context_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<SecretService> service_;
};

class SecretServiceEntry final : public KeychainEntry {
 public:
  SecretServiceEntry(std::shared_ptr<std::mutex> lock, SecretServiceOptions options,
                     std::string service, std::string account)
      : lock_(std::move(lock)),
        options_(options),
        service_(std::move(service)),
        account_(std::move(account)) {}

  std::optional<std::string> read() override {
    std::lock_guard guard(*lock_);
    require_session_bus();
    Deadline deadline(options_.call_timeout);
    Session session(deadline);
    return read_in(session);
  }

  void write(std::string_view secret) override {
    std::lock_guard guard(*lock_);
    require_session_bus();
    Deadline deadline(options_.call_timeout);
    Session session(deadline);
    std::string why;
    auto collection = session.writable_collection(why);
    if (!collection) throw KeychainError(why);
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        api().secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = fmt::format("{}@{}", account_, service_);
    GErrorSlot error;
    auto attributes = attributes_table();
    GObjectPtr<SecretItem> item(api().secret_item_create_sync(
        collection.get(), &kCredentialSchema, attributes.get(), label.c_str(), value.get(),
        SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), error.out()));
    if (!item) deadline.fail("storing the keychain entry failed", error);
  }

  void remove() override {
    std::lock_guard guard(*lock_);
    require_session_bus();
    Deadline deadline(options_.call_timeout);
    Session session(deadline);
    auto attributes = attributes_table();
    ItemList items = session.search(attributes.get(), false);
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      if (api().secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
        throw KeychainError("the keychain entry is locked");
      }
    }
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      GErrorSlot error;
      if (!api().secret_item_delete_sync(static_cast<SecretItem*>(node->data),
                                         deadline.cancellable(), error.out())) {
        deadline.fail("deleting the keychain entry failed", error);
      }
    }
  }

  // Usable: the entry reads (a value or none) and new entries can be stored.
  bool probe(std::chrono::milliseconds bound) {
    std::lock_guard guard(*lock_);
    try {
      require_session_bus();
      Deadline deadline(bound);
      Session session(deadline);
      std::optional<std::string> value = read_in(session);
      if (value) {
        // The value is not needed; it is not kept either.
        std::fill(value->begin(), value->end(), '\0');
      }
      std::string why;
      return session.writable_collection(why) != nullptr;
    } catch (const KeychainError&) {
      return false;
    }
  }

 private:
  std::unique_ptr<GHashTable, HashTableUnref> attributes_table() const {
    std::unique_ptr<GHashTable, HashTableUnref> table(
        api().g_hash_table_new(api().g_str_hash, api().g_str_equal));
    api().g_hash_table_insert(table.get(), const_cast<char*>("service"),
                              const_cast<char*>(service_.c_str()));
    api().g_hash_table_insert(table.get(), const_cast<char*>("account"),
                              const_cast<char*>(account_.c_str()));
    return table;
  }

  std::optional<std::string> read_in(Session& session) {
    auto attributes = attributes_table();
    ItemList items = session.search(attributes.get(), true);
    bool locked = false;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (api().secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      std::unique_ptr<SecretValue, SecretValueUnref> value(api().secret_item_get_secret(item));
      if (!value) throw KeychainError("the keychain did not hand out the entry's secret");
      gsize length = 0;
      const gchar* data = api().secret_value_get(value.get(), &length);
      return std::string(data, length);
    }
    // Reading a locked entry would need an unlock prompt.
    if (locked) throw KeychainError("the keychain entry is locked");
    return std::nullopt;
  }

  std::shared_ptr<std::mutex> lock_;
  SecretServiceOptions options_;
  std::string service_;
  std::string account_;
};

void check_entry_name(std::string_view what, std::string_view name) {
  if (name.empty()) throw KeychainError(fmt::format("the keychain entry's {} is empty", what));
  if (name.find('\0') != std::string_view::npos || !util::is_valid_utf8(name)) {
    throw KeychainError(fmt::format("the keychain entry's {} is not valid text", what));
  }
}

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(const SecretServiceOptions& options) : options_(options) {}

  std::unique_ptr<KeychainEntry> open(std::string_view service, std::string_view account) override {
    return make_entry(service, account);
  }

  bool probe(std::string_view service, std::string_view account) override {
    try {
      return make_entry(service, account)->probe(options_.probe_timeout);
    } catch (const KeychainError&) {
      return false;
    }
  }

 private:
  std::unique_ptr<SecretServiceEntry> make_entry(std::string_view service,
                                                 std::string_view account) {
    check_entry_name("service name", service);
    check_entry_name("account name", account);
    return std::make_unique<SecretServiceEntry>(lock_, options_, std::string(service),
                                                std::string(account));
  }

  SecretServiceOptions options_;
  // One call at a time per keychain object: keychain calls are rare, and this
  // keeps libsecret's per-call main loops from overlapping.
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain(const SecretServiceOptions& options) {
  return std::make_shared<SecretServiceKeychain>(options);
}

std::shared_ptr<Keychain> system_keychain() {
  static const std::shared_ptr<Keychain> keychain = secret_service_keychain();
  return keychain;
}

std::string keychain_error_text(const KeychainError& error) {
  return util::error_chain_text(std::make_exception_ptr(error));
}

}  // namespace zembric::platform
