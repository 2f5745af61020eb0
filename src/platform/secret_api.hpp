#pragma once
// The libsecret and GLib functions the keychain uses, loaded on first use
// (see shared_library.hpp): a command that never touches the keychain never
// maps libsecret, GLib, GIO and D-Bus.

#include <libsecret/secret.h>

namespace zembric::platform::detail {

// Each entry is the function of that name, called as `secret_api().{name}`.
#define ZEMBRIC_SECRET_FUNCTIONS(X)      \
  X(secret_service_get_type)             \
  X(secret_service_open_sync)            \
  X(secret_service_search_sync)          \
  X(secret_collection_for_alias_sync)    \
  X(secret_collection_get_locked)        \
  X(secret_item_create_sync)             \
  X(secret_item_delete_sync)             \
  X(secret_item_get_locked)              \
  X(secret_item_get_secret)              \
  X(secret_value_new)                    \
  X(secret_value_get)                    \
  X(secret_value_unref)                  \
  X(g_object_unref)                      \
  X(g_list_free_full)                    \
  X(g_hash_table_new)                    \
  X(g_hash_table_insert)                 \
  X(g_hash_table_unref)                  \
  X(g_str_hash)                          \
  X(g_str_equal)                         \
  X(g_error_free)                        \
  X(g_cancellable_new)                   \
  X(g_cancellable_cancel)                \
  X(g_cancellable_is_cancelled)          \
  X(g_main_context_new)                  \
  X(g_main_context_push_thread_default)  \
  X(g_main_context_pop_thread_default)   \
  X(g_main_context_iteration)            \
  X(g_main_context_unref)                \
  X(g_bus_get_sync)                      \
  X(g_dbus_connection_set_exit_on_close) \
  X(g_dbus_connection_is_closed)

struct SecretApi {
#define ZEMBRIC_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
  ZEMBRIC_SECRET_FUNCTIONS(ZEMBRIC_SECRET_MEMBER)
#undef ZEMBRIC_SECRET_MEMBER
};

// Loads libsecret once (thread-safe); GLib's functions are found through it.
// Fails with a KeychainError "loading libsecret-1.so.0: {loader's reason}".
const SecretApi& secret_api();

}  // namespace zembric::platform::detail
