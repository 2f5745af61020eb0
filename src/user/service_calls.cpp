#include "user/service_calls.hpp"

#include "account/service_session.hpp"
#include "http/errors.hpp"
#include "util/error.hpp"

namespace zembric::user {

async::Task<http::Response> send_for_user(std::string base_url, std::string token,
                                          http::Method method, std::string path,
                                          std::optional<std::string> json_body) {
  const account::ServiceSession session(base_url, account::fixed_token(std::move(token)));
  auto request_failed = http::send_context(method, session.client().url_for(path));
  co_return co_await session.send(
      http::Request{.method = method, .path = std::move(path), .json_body = std::move(json_body)},
      std::move(request_failed));
}

void require_status(const http::Response& response, std::string_view what) {
  if (!response.ok()) {
    throw http::status_failure(http::StatusForm::after_colon_with_body, what, response);
  }
}

std::string refusal_text(const http::Response& response, std::string_view what) {
  return http::status_failure(http::StatusForm::after_colon_with_body, what, response).what();
}

void rethrow_naming_transport_reason(std::exception_ptr failure) {
  if (util::find_in_chain<http::TransportError>(failure) == nullptr) {
    std::rethrow_exception(failure);
  }
  throw util::Error(util::error_chain_text(failure), failure);
}

}  // namespace zembric::user
