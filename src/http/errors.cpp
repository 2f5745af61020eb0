/*
 * Builds the texts and exceptions that tell a caller why a call failed. CallTexts holds the
 * contexts for the three stages of a call: no answer, an unsuccessful status, an unreadable body.
 * require_success() uses the second over a StatusError, while status_failure() makes a single flat
 * message in one of several layouts.
 */
#include "http/errors.hpp"

#include <fmt/format.h>

#include "http/url.hpp"
#include "util/utf8.hpp"

namespace zembric::http {

namespace {

constexpr std::size_t kShownBodyLimit = 1024;

// Cut at a character boundary so the message stays valid UTF-8.
std::string shortened_body(std::string_view body) {
  // A body of 1024 bytes is shown whole; one of 1025 is cut to at most 1024 and ends in "… (1025
  // bytes)".
  if (body.size() <= kShownBodyLimit) return std::string(body);
  return fmt::format("{}… ({} bytes)", util::cut_at_char_boundary(body, kShownBodyLimit),
                     body.size());
}

std::string status_error_message(const Response& response, ShowBody show_body) {
  std::string message = fmt::format("{} {} answered {}", method_name(response.method),
                                    response.path, response.status_text());
  // An empty body adds nothing, so the message does not end in a dangling colon.
  if (show_body == ShowBody::yes && !response.body.empty()) {
    message += ": ";
    message += shortened_body(response.body);
  }
  return message;
}

}  // namespace

StatusError::StatusError(const Response& response, ShowBody show_body)
    : util::Error(status_error_message(response, show_body)), status_(response.status) {}

std::string request_failed_context(std::string_view path) {
  return fmt::format("{} request failed", path);
}

void require_success(const Response& response, const CallTexts& texts) {
  if (response.ok()) return;
  // The caller's text is the outer error and the StatusError its cause, which keeps the numeric
  // status available.
  throw util::Error(texts.rejected,
                    std::make_exception_ptr(StatusError(response, texts.show_body)));
}

std::string rejected_context(std::string_view path) {
  return fmt::format("{} rejected", path);
}

std::string decoding_context(std::string_view answer) {
  return fmt::format("Decoding {} response", answer);
}

std::string malformed_json_context(std::string_view what) {
  return fmt::format("{} returned malformed JSON", what);
}

std::string send_context(Method method, std::string_view url) {
  // A full URL is redacted before it enters the message; the other contexts take only a path or
  // label.
  return fmt::format("{} {}", method_name(method), redact_url(url));
}

CallTexts CallTexts::for_endpoint(std::string_view path, std::string_view answer) {
  // The order is request_failed, rejected, decoding. All are strings, so a swap would still
  // compile.
  return {request_failed_context(path), rejected_context(path), decoding_context(answer)};
}

CallTexts CallTexts::for_call(Method method, std::string_view path) {
  // For a GET of /public/models the texts start with "GET /public/models" and end in "request
  // failed", "rejected" or "returned malformed JSON".
  const auto label = fmt::format("{} {}", method_name(method), path);
  return {request_failed_context(label), rejected_context(label), malformed_json_context(label)};
}

util::Error status_failure(StatusForm form, std::string_view what, const Response& response) {
  switch (form) {
    case StatusForm::in_parentheses:
      // Unlike StatusError, the forms with a body quote it in full, without the 1024-byte cut.
      return util::Error(
          fmt::format("{} (HTTP {}): {}", what, response.status_text(), response.body));
    case StatusForm::after_colon:
      return util::Error(fmt::format("{}: HTTP {}", what, response.status_text()));
    case StatusForm::after_colon_with_body:
      return util::Error(
          fmt::format("{}: HTTP {}: {}", what, response.status_text(), response.body));
    case StatusForm::code_arrow_with_body:
      // This form prints the bare status number instead of status_text().
      return util::Error(fmt::format("{} -> {}: {}", what, response.status, response.body));
    case StatusForm::returned:
      return util::Error(fmt::format("{} returned {}", what, response.status_text()));
  }
  // Reached only by a value outside the listed forms; it reads like after_colon.
  return util::Error(fmt::format("{}: HTTP {}", what, response.status_text()));
}

}  // namespace zembric::http
