#include "http/transfer.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "http/connection_share.hpp"
#include "http/curl_api.hpp"
#include "http/errors.hpp"
#include "util/error.hpp"

namespace zembric::http::detail {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_api().easy_cleanup(handle); }
};

// Header lines may carry a token: wipe libcurl's copies before freeing them.
struct HeaderListDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      sodium_memzero(item->data, std::strlen(item->data));
    }
    curl_api().slist_free_all(list);
  }
};

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool over_limit = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body.size() + bytes > sink->limit) {
    sink->over_limit = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body.append(data, bytes);
  return bytes;
}

int check_abandoned(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Transfer*>(user)->abandoned.load() ? 1 : 0;
}

TransportFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportFailure::invalid_request;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return TransportFailure::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::timeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportFailure::abandoned;
    case CURLE_FILESIZE_EXCEEDED:
      return TransportFailure::too_large;
    default:
      return TransportFailure::other;
  }
}

// libcurl's text says which step failed but not always why ("Couldn't
// connect to server"): the reason a person can act on goes first.
std::string failure_reason(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "name not found";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_COULDNT_CONNECT:
      switch (os_errno) {
        case ECONNREFUSED:
          return "connection refused";
        case ETIMEDOUT:
          return "timed out";
        case ENETUNREACH:
          return "network unreachable";
        case EHOSTUNREACH:
          return "host unreachable";
        case 0:
          return "could not connect";
        default:
          return util::os_error_message(static_cast<int>(os_errno));
      }
    default:
      return {};
  }
}

std::string failure_text(CURLcode code, long os_errno, const char* detail) {
  const auto reason = failure_reason(code, os_errno);
  if (reason.empty()) return detail;
  return fmt::format("{} ({})", reason, detail);
}

// libcurl's own sockets would be inherited by every child the process starts
// while they are open, and a connection kept for the next call stays open for
// as long as the process runs: made close-on-exec from the start, as every
// other descriptor here is.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

long as_curl_millis(std::chrono::milliseconds value) {
  // 0 means "no limit" to libcurl: never let a limit become that.
  return std::max<long>(1, static_cast<long>(value.count()));
}

template <class Value>
void set(CURL* handle, CURLoption option, Value value) {
  const CURLcode result = curl_api().easy_setopt(handle, option, value);
  if (result != CURLE_OK) {
    throw TransportError(TransportFailure::other, fmt::format("configuring the request: {}",
                                                              curl_api().easy_strerror(result)));
  }
}

// The system store, or the files named by SSL_CERT_FILE and SSL_CERT_DIR as
// OpenSSL itself would take them (tests trust a local CA this way).
void set_trust_store(CURL* handle) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    set(handle, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    set(handle, CURLOPT_CAPATH, dir);
  }
}

// Frees OpenSSL's per-thread state (its error queue) when the exchange ends.
// Pool threads outlive OpenSSL's own clean-up at exit, which would otherwise
// leave that state behind on every thread that ran a TLS call.
struct OpenSslThreadState {
  void (*thread_stop)();
  ~OpenSslThreadState() {
    if (thread_stop != nullptr) thread_stop();
  }
};

}  // namespace

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

Transfer::~Transfer() {
  if (body) wipe(*body);
  for (auto& line : header_lines) wipe(line);
}

Answer perform(Transfer& transfer) {
  // A call abandoned while it waited for a pool thread is never started.
  if (transfer.abandoned.load()) {
    throw TransportError(TransportFailure::abandoned, "the caller stopped waiting");
  }
  const auto& curl = curl_api();
  const OpenSslThreadState release_at_end{curl.openssl_thread_stop};
  // Declared before the handle, so the list outlives it.
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  std::unique_ptr<CURL, EasyDeleter> owned(curl.easy_init());
  if (!owned) throw TransportError(TransportFailure::other, "could not create a libcurl handle");
  CURL* handle = owned.get();

  char error_text[CURL_ERROR_SIZE] = {};
  Sink sink{.body = {}, .limit = transfer.max_response_bytes, .over_limit = false};

  set(handle, CURLOPT_ERRORBUFFER, error_text);
  set(handle, CURLOPT_SHARE, connection_share());
  // libcurl sends a request again when a kept connection turns out closed;
  // a server that closed it after reading a POST would see the POST twice.
  // Connections idle for longer than servers commonly keep them are not
  // reused, which keeps that race to the rare close at the wrong moment.
  set(handle, CURLOPT_MAXAGE_CONN, 20L);
  set(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(handle, CURLOPT_URL, transfer.url.c_str());
  set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // The service does not redirect its API; a redirect would be followed with
  // the body and headers of the call, so none is followed.
  set(handle, CURLOPT_FOLLOWLOCATION, 0L);
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set(handle, CURLOPT_TIMEOUT_MS, as_curl_millis(transfer.timeout));
  set(handle, CURLOPT_CONNECTTIMEOUT_MS,
      as_curl_millis(std::min(transfer.connect_timeout, transfer.timeout)));
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  set_trust_store(handle);
  set(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_response_bytes));
  set(handle, CURLOPT_WRITEFUNCTION, &write_body);
  set(handle, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  set(handle, CURLOPT_NOPROGRESS, 0L);
  set(handle, CURLOPT_XFERINFOFUNCTION, &check_abandoned);
  set(handle, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));

  switch (transfer.method) {
    case Method::get:
      set(handle, CURLOPT_HTTPGET, 1L);
      break;
    case Method::post:
      set(handle, CURLOPT_POST, 1L);
      break;
    case Method::put:
      set(handle, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::delete_:
      set(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case Method::patch:
      set(handle, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
  }
  const bool sends_body = transfer.method == Method::post || transfer.method == Method::put ||
                          transfer.method == Method::patch || transfer.body.has_value();
  if (sends_body) {
    const std::string_view body = transfer.body ? std::string_view(*transfer.body) : "";
    set(handle, CURLOPT_POSTFIELDS, body.data());
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  auto add_header = [&](const std::string& line) {
    curl_slist* extended = curl.slist_append(headers.get(), line.c_str());
    if (extended == nullptr) throw TransportError(TransportFailure::other, "out of memory");
    static_cast<void>(headers.release());
    headers.reset(extended);
  };
  // libcurl would label a body as a form and wait for "100 Continue" before
  // sending a large one; neither suits a JSON API.
  if (sends_body && !transfer.body) add_header("Content-Type:");
  add_header("Expect:");
  for (const auto& line : transfer.header_lines) add_header(line);
  set(handle, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode result = curl.easy_perform(handle);
  if (result != CURLE_OK) {
    if (sink.over_limit || result == CURLE_FILESIZE_EXCEEDED) {
      throw TransportError(
          TransportFailure::too_large,
          fmt::format("the answer exceeds the limit of {} bytes", transfer.max_response_bytes));
    }
    if (result == CURLE_ABORTED_BY_CALLBACK) {
      throw TransportError(TransportFailure::abandoned, "the caller stopped waiting");
    }
    long os_errno = 0;
    curl.easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
    throw TransportError(
        classify(result),
        failure_text(result, os_errno,
                     error_text[0] != '\0' ? error_text : curl.easy_strerror(result)));
  }
  long status = 0;
  curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return {static_cast<int>(status), std::move(sink.body)};
}

}  // namespace zembric::http::detail
