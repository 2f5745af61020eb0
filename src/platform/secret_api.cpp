#include "platform/secret_api.hpp"

#include "platform/keychain.hpp"
#include "platform/shared_library.hpp"
#include "util/error.hpp"

namespace zembric::platform::detail {
namespace {

SecretApi load() {
  SecretApi api;
  try {
    const auto library = SharedLibrary::open({"libsecret-1.so.0", "libsecret-1.so"});
#define ZEMBRIC_SECRET_BIND(name) library.bind(api.name, #name);
    ZEMBRIC_SECRET_FUNCTIONS(ZEMBRIC_SECRET_BIND)
#undef ZEMBRIC_SECRET_BIND
  } catch (const util::Error& error) {
    throw KeychainError(error.what());
  }
  return api;
}

}  // namespace

const SecretApi& secret_api() {
  // A failed load throws out of the initialiser and is tried again next time.
  static const SecretApi api = load();
  return api;
}

}  // namespace zembric::platform::detail
