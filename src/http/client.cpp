/*
 * Carries a REST request to a blocking exchange and brings the answer back. The verb helpers only
 * fill in a Request for send(), which checks it, gathers all the exchange needs in a shared
 * Transfer, runs that on the blocking pool and returns the answer whatever its status. call()
 * builds on send() and turns both a missing answer and an unsuccessful status into errors with the
 * caller's context. Header lines are checked before the pool is involved, so a bad one stops the
 * call before anything is sent.
 */
#include "http/client.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "async/blocking.hpp"
#include "async/outcome.hpp"
#include "http/connection_share.hpp"
#include "http/plaintext_warning.hpp"
#include "http/transfer.hpp"
#include "http/url.hpp"

namespace zembric::http {

namespace {

// A byte below 0x20 other than horizontal tab, or DEL: it would end or split
// the header line.
bool has_control_character(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20;
    // the cast keeps such text acceptable.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
  }
  return false;
}

// Accepts the characters HTTP allows in a header name: "X-Admin-Secret" passes, "X Admin" fails at
// the space, and an empty name is refused outright.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool allowed = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                         (byte >= 'A' && byte <= 'Z') ||
                         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

// The messages name the header, never its value.
std::string header_line(std::string_view name, std::string_view value) {
  if (!is_token(name)) {
    // A refused name is reported by its length only, since its bytes may be the very line breaks
    // that got it refused.
    throw util::Error("formatting request headers",
                      std::make_exception_ptr(util::Error(
                          fmt::format("invalid header name of {} bytes", name.size()))));
  }
  if (has_control_character(value)) {
    throw util::Error(fmt::format("formatting {} header", name),
                      std::make_exception_ptr(util::Error(
                          fmt::format("the {} value contains a control character", name))));
  }
  return fmt::format("{}: {}", name, value);
}

std::string authorization_line(std::string_view token) {
  if (has_control_character(token)) {
    throw util::Error(
        "formatting authorization header",
        std::make_exception_ptr(util::Error("the access token contains a control character")));
  }
  return fmt::format("Authorization: Bearer {}", token);
}

}  // namespace

RestClient::RestClient(std::string_view base_url, ClientOptions options)
    : base_url_(trim_base_url(base_url)), options_(options) {}

std::string RestClient::url_for(std::string_view path) const {
  return join_url(base_url_, path);
}

async::Task<Response> RestClient::send(Request request) const {
  // Shared with the pool's job, which may still be running after this coroutine has been cancelled
  // and its frame destroyed.
  auto transfer = std::make_shared<detail::Transfer>();
  transfer->url = url_for(request.path);
  transfer->method = request.method;
  transfer->timeout = request.options.timeout.value_or(options_.timeout);
  transfer->connect_timeout = options_.connect_timeout;
  transfer->max_response_bytes = options_.max_response_bytes;

  // The test is on the optional, not on the length, so even an empty string counts as a body.
  if (request.method == Method::get && request.json_body) {
    throw util::Error(fmt::format("GET {} cannot carry a body", request.path));
  }
  // The result is dropped: the call is here for its check, made before any secret is copied into a
  // header line.
  static_cast<void>(parse_service_url(transfer->url));
  // Any caller-supplied header counts as a credential, because its value is treated as a secret.
  // The Content-Type line added below does not count.
  const bool carries_credentials =
      request.options.bearer_token.has_value() || !request.options.headers.empty();
  // Our copies of secrets live on only in the transfer, which wipes them.
  const auto wipe_given_secrets = [&request] {
    if (request.options.bearer_token) detail::wipe(*request.options.bearer_token);
    for (auto& header : request.options.headers) detail::wipe(header.value);
  };
  // A later header can be refused after earlier ones were copied, so the failure path wipes the
  // caller's values too before passing the error on.
  try {
    if (request.options.bearer_token) {
      transfer->header_lines.push_back(authorization_line(*request.options.bearer_token));
    }
    for (const auto& header : request.options.headers) {
      transfer->header_lines.push_back(header_line(header.name, header.value));
    }
  } catch (...) {
    wipe_given_secrets();
    throw;
  }
  wipe_given_secrets();
  if (request.json_body) {
    transfer->header_lines.emplace_back("Content-Type: application/json");
    transfer->body = std::move(request.json_body);
  }
  if (carries_credentials) warn_if_credentials_in_clear(transfer->url);

  detail::Answer answer;
  try {
    // Capturing the pointer by value gives the job its own share of the transfer; a reference
    // would dangle after a cancellation.
    answer = co_await async::run_blocking([transfer] { return detail::perform(*transfer); });
  } catch (...) {
    // Cancelled (or failed): a transfer still running stops at its next check.
    transfer->abandoned.store(true);
    throw;
  }
  // Method and path travel with the answer so that a later status error can name the call.
  co_return Response{.method = request.method,
                     .path = std::move(request.path),
                     .status = answer.status,
                     .body = std::move(answer.body)};
}

async::Task<Response> RestClient::get(std::string path, CallOptions options) const {
  // Not a coroutine itself: it returns the task of send(), which owns the moved request but still
  // refers to this client.
  return send(
      Request{.method = Method::get, .path = std::move(path), .options = std::move(options)});
}

async::Task<Response> RestClient::post(std::string path, std::string json_body,
                                       CallOptions options) const {
  return send(Request{.method = Method::post,
                      .path = std::move(path),
                      .json_body = std::move(json_body),
                      .options = std::move(options)});
}

async::Task<Response> RestClient::put(std::string path, std::string json_body,
                                      CallOptions options) const {
  return send(Request{.method = Method::put,
                      .path = std::move(path),
                      .json_body = std::move(json_body),
                      .options = std::move(options)});
}

async::Task<Response> RestClient::delete_(std::string path, CallOptions options) const {
  return send(
      Request{.method = Method::delete_, .path = std::move(path), .options = std::move(options)});
}

async::Task<Response> RestClient::call(Request request, CallTexts texts) const {
  Response response;
  try {
    response = co_await send(std::move(request));
  } catch (...) {
    // Reached only when send() throws. An answer with an error status comes back normally and is
    // judged below, outside the try, so it never also gets the request_failed context.
    util::rethrow_with_context(std::move(texts.request_failed));
  }
  require_success(response, texts);
  co_return response;
}

async::Task<void> prepare_rest_calls() {
  // Loading a library blocks, hence the pool. The captured outcome is dropped; after a failure the
  // share is still unset, so the first real call tries again and reports it.
  co_await async::capture(async::run_blocking([] { detail::connection_share(); }));
}

}  // namespace zembric::http
