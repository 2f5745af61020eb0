#pragma once
// How REST failures read. Three things can go wrong with a call: it gets no
// answer (TransportError), the answer has a status outside 200 to 299
// (StatusError, or one of the fixed message forms below), or the body is not
// the expected record. Each call names its failures with short contexts built
// here, so no caller formats these texts itself. Header values (tokens,
// secrets) never appear in any of them.

#include <string>
#include <string_view>

#include "http/response.hpp"
#include "util/error.hpp"

namespace zembric::http {

enum class TransportFailure {
  invalid_request,  // malformed URL, unsupported scheme, unusable header
  connect,          // name resolution or TCP connection failed
  tls,              // handshake failed or the certificate was refused
  timeout,          // no complete answer within the call's time-out
  abandoned,        // the caller stopped waiting
  too_large,        // the answer exceeded the client's size limit
  other,            // anything else the transfer reported
};

// A call that got no (complete) answer.
class TransportError : public util::Error {
 public:
  TransportError(TransportFailure kind, std::string message)
      : util::Error(std::move(message)), kind_(kind) {}
  TransportFailure kind() const noexcept { return kind_; }

 private:
  TransportFailure kind_;
};

enum class ShowBody { yes, no };

// An answer with a status outside 200 to 299: "GET /wallet answered 404 Not
// Found", followed by ": " and the body when it is shown and not empty. A long
// body is shortened (an HTML page from a proxy would bury the message).
class StatusError : public util::Error {
 public:
  explicit StatusError(const Response& response, ShowBody show_body = ShowBody::yes);
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Contexts naming the endpoint of a failed call.
std::string request_failed_context(std::string_view path);  // "{path} request failed"
std::string rejected_context(std::string_view path);        // "{path} rejected"
std::string decoding_context(std::string_view answer);      // "Decoding {answer} response"
std::string malformed_json_context(std::string_view what);  // "{what} returned malformed JSON"
// "GET {url}" with the full URL (any user:password part redacted).
std::string send_context(Method method, std::string_view url);

// The three contexts of one call: no answer, a refused status, an
// undecodable body.
struct CallTexts {
  std::string request_failed;
  std::string rejected;
  std::string decoding;
  ShowBody show_body = ShowBody::yes;  // in the StatusError under `rejected`

  // "{path} request failed", "{path} rejected", "Decoding {answer} response".
  static CallTexts for_endpoint(std::string_view path, std::string_view answer);
  // "GET /wallet request failed", "GET /wallet rejected",
  // "GET /wallet returned malformed JSON".
  static CallTexts for_call(Method method, std::string_view path);
};

// Nothing for a status from 200 to 299; else texts.rejected over a
// StatusError.
void require_success(const Response& response, const CallTexts& texts);

// Fixed messages that carry the status themselves (no cause). `what` is the
// call's own text; "{status}" below is the number and its reason phrase.
enum class StatusForm {
  in_parentheses,         // "{what} (HTTP {status}): {body}"
  after_colon,            // "{what}: HTTP {status}"
  after_colon_with_body,  // "{what}: HTTP {status}: {body}"
  code_arrow_with_body,   // "{what} -> {number}: {body}" (the number alone)
  returned,               // "{what} returned {status}"
};

util::Error status_failure(StatusForm form, std::string_view what, const Response& response);

}  // namespace zembric::http
