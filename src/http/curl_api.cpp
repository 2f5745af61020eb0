#include "http/curl_api.hpp"

#include <fmt/format.h>

#include "http/errors.hpp"
#include "platform/shared_library.hpp"
#include "util/error.hpp"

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
