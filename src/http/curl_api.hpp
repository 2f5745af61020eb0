#pragma once
// The few libcurl functions the REST client uses, loaded on first use (see
// platform/shared_library.hpp): a command that makes no web request never
// maps libcurl and the libraries it brings.

#include <curl/curl.h>

namespace zembric::http::detail {

// Each entry is the function `curl_{name}`, called as `curl_api().{name}`.
#define ZEMBRIC_CURL_FUNCTIONS(X) \
  X(global_init)                  \
  X(easy_strerror)                \
  X(easy_init)                    \
  X(easy_cleanup)                 \
  X(easy_setopt)                  \
  X(easy_perform)                 \
  X(easy_getinfo)                 \
  X(share_init)                   \
  X(share_cleanup)                \
  X(share_setopt)                 \
  X(share_strerror)               \
  X(slist_append)                 \
  X(slist_free_all)               \
  X(url)                          \
  X(url_cleanup)                  \
  X(url_set)                      \
  X(url_get)                      \
  X(url_strerror)                 \
  X(free)

struct CurlApi {
#define ZEMBRIC_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  ZEMBRIC_CURL_FUNCTIONS(ZEMBRIC_CURL_MEMBER)
#undef ZEMBRIC_CURL_MEMBER
  // OPENSSL_thread_stop of the OpenSSL libcurl brought in, which frees that
  // library's state of the calling thread; null when libcurl uses another TLS
  // library. Taken from libcurl's own dependencies, since the program may
  // carry its own copy of OpenSSL beside it.
  void (*openssl_thread_stop)() = nullptr;
};

// Loads libcurl once (thread-safe) and initialises it. Fails with a
// TransportError (other): "loading libcurl.so.4: {loader's reason}", or
// "initialising libcurl: {reason}".
const CurlApi& curl_api();

}  // namespace zembric::http::detail
