#pragma once
// The one REST client of the system. Every call to the service goes through
// it, so time-outs, TLS, proxies, bearer headers and error texts are decided
// here once:
// - the base URL loses its trailing slashes and the endpoint path is appended;
// - every call has a total time-out (30 s unless the client or the call sets
//   another) and a connect time-out, so a stalled service cannot hang a
//   command or a daemon;
// - TLS verifies the peer and its host name against the system store, or the
//   files named by SSL_CERT_FILE / SSL_CERT_DIR; proxies come from the usual
//   environment variables; redirects are not followed;
// - JSON bodies go out as given, with Content-Type "application/json";
// - a bearer token or header holding a control character is refused before
//   anything is sent, and no token or header value appears in any error;
// - the blocking exchange runs on the blocking pool; a caller that stops
//   waiting (a losing select branch) resumes at once and the exchange is
//   abandoned.
// A client holds no connection: it is cheap to make one per call.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"

namespace zembric::http {

// A further request header. Its value is treated as a secret.
struct Header {
  std::string name{};
  std::string value{};
};

struct CallOptions {
  // Sent as "Authorization: Bearer {token}".
  std::optional<std::string> bearer_token{};
  std::vector<Header> headers{};  // for example X-Admin-Secret
  // Total time-out of this call, connecting to reading the whole body; the
  // client's when absent.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct Request {
  Method method = Method::get;
  std::string path{};                      // starts with "/", may carry a query
  std::optional<std::string> json_body{};  // JSON text, e.g. from json::write_text
  CallOptions options{};
};

struct ClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // A larger answer fails the call instead of exhausting memory.
  std::size_t max_response_bytes = std::size_t{64} << 20;
};

class RestClient {
 public:
  explicit RestClient(std::string_view base_url, ClientOptions options = {});

  // The base URL without trailing slashes.
  const std::string& base_url() const { return base_url_; }
  std::string url_for(std::string_view path) const;
  const ClientOptions& options() const { return options_; }

  // Sends the request and returns the answer whatever its status. No
  // (complete) answer throws TransportError; a token or header that cannot be
  // sent throws util::Error before anything leaves. The client must outlive
  // the call.
  async::Task<Response> send(Request request) const;

  async::Task<Response> get(std::string path, CallOptions options = {}) const;
  async::Task<Response> post(std::string path, std::string json_body,
                             CallOptions options = {}) const;
  async::Task<Response> put(std::string path, std::string json_body,
                            CallOptions options = {}) const;
  async::Task<Response> delete_(std::string path, CallOptions options = {}) const;

  // send() with the call's contexts: no answer fails with
  // texts.request_failed over the transport error, a status outside 200 to
  // 299 with texts.rejected over a StatusError. Returns a successful answer.
  async::Task<Response> call(Request request, CallTexts texts) const;

 private:
  std::string base_url_;
  ClientOptions options_;
};

// Loads libcurl (and the libraries it brings) and makes the shared
// connection cache, as the first call would: a process that will call the
// service does it ahead, so the first prompt does not wait for it. A failure
// is left for that first call to report.
async::Task<void> prepare_rest_calls();

}  // namespace zembric::http
