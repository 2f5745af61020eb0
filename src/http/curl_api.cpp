#include "http/curl_api.hpp"

#include <fmt/format.h>

#include "http/errors.hpp"
#include "platform/shared_library.hpp"
#include "util/error.hpp"

// libcurl brings GnuTLS in (through librtmp and libldap, for protocols this
// client never allows), and GnuTLS initialises itself from a constructor
// when it is loaded: some 0.9 MB resident for the rest of the process's life,
// for nothing. It skips that when the program defines this hook (the program
// exports it: see CMakeLists.txt); the libraries that do use GnuTLS
// initialise it themselves (gnutls_global_init), as librtmp and libldap do.
extern "C" int _gnutls_global_init_skip() {
  return 1;
}

namespace zembric::http::detail {
namespace {

CurlApi load() {
  CurlApi api;
  try {
    const auto library = platform::SharedLibrary::open({"libcurl.so.4", "libcurl.so"});
#define ZEMBRIC_CURL_BIND(name) library.bind(api.name, "curl_" #name);
    ZEMBRIC_CURL_FUNCTIONS(ZEMBRIC_CURL_BIND)
#undef ZEMBRIC_CURL_BIND
    library.bind_if_present(api.openssl_thread_stop, "OPENSSL_thread_stop");
  } catch (const util::Error& error) {
    throw TransportError(TransportFailure::other, error.what());
  }
  // Thread-safe since libcurl 7.84; done once here anyway.
  if (const CURLcode result = api.global_init(CURL_GLOBAL_DEFAULT); result != CURLE_OK) {
    throw TransportError(TransportFailure::other,
                         fmt::format("initialising libcurl: {}", api.easy_strerror(result)));
  }
  return api;
}

}  // namespace

const CurlApi& curl_api() {
  // A failed load throws out of the initialiser and is tried again next time.
  static const CurlApi api = load();
  return api;
}

}  // namespace zembric::http::detail
