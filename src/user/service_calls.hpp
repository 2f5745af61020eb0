#pragma once
// The REST calls the user daemon makes for its local clients, with the
// failure texts they share: no answer fails under "POST {url}" (the full
// URL), a status outside 200 to 299 with "{what}: HTTP {status}: {body}",
// and an answer that is not the expected record under the call's decoding
// context.

#include <exception>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "http/decode.hpp"
#include "http/response.hpp"
#include "json/io.hpp"

namespace zembric::user {

// Sends the request to the service at `base_url` with `token` as its bearer
// token and returns the answer whatever its status; no answer fails under
// "{METHOD} {url}".
async::Task<http::Response> send_for_user(std::string base_url, std::string token,
                                          http::Method method, std::string path,
                                          std::optional<std::string> json_body);

// Nothing for a status from 200 to 299; else "{what}: HTTP {status}: {body}".
void require_status(const http::Response& response, std::string_view what);
// The text require_status fails with.
std::string refusal_text(const http::Response& response, std::string_view what);

// A local client hears of a failure through one message (the pipe carries no
// chain of causes). When the service gave no answer at all, that message
// would only name the call: such a failure is thrown again with its whole
// chain as its message, down to the transport's own reason (connection
// refused, timed out, name not found). Any other failure is thrown as it is.
[[noreturn]] void rethrow_naming_transport_reason(std::exception_ptr failure);

// Awaits `call`; a failure leaves through rethrow_naming_transport_reason.
template <class T>
async::Task<T> naming_transport_reason(async::Task<T> call) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  rethrow_naming_transport_reason(std::move(failure));
}

template <class Body>
async::Task<http::Response> post_for_user(std::string base_url, std::string token, std::string path,
                                          const Body& body) {
  return send_for_user(std::move(base_url), std::move(token), http::Method::post, std::move(path),
                       json::write_text(body));
}

}  // namespace zembric::user
