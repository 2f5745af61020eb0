#pragma once
// A session with the service's REST API: the client, the base URL and where
// the bearer token comes from, so a call that acts for the user is one line
// and every call follows the same token and refresh rules:
// - the token is asked of the token source for every call (the source reads
//   the token store afresh, so a login or logout elsewhere is seen at once);
// - a call made with Unauthorized::refresh_once that is answered 401 forces
//   one refresh and is sent once more with the new token; every other call
//   hands a 401 to its caller like any other status;
// - a failure to obtain a token carries the session's token context (when it
//   has one), never a call's "request failed" context;
// - no token appears in any error.
// No caller attaches a bearer token itself: every call made for the user goes
// through a session, so these rules hold everywhere.
// A session holds no connection and no token of its own beyond what its
// source holds: it is cheap to make one per command or loop.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "account/access_token.hpp"
#include "async/runtime.hpp"
#include "http/client.hpp"
#include "http/decode.hpp"
#include "json/io.hpp"

namespace zembric::account {

// Where a session's bearer token comes from.
struct TokenSource {
  // The token of the next call.
  std::function<async::Task<std::string>()> current{};
  // A freshly refreshed token after a 401; empty when the token cannot be
  // refreshed (a fixed token).
  std::function<async::Task<std::string>()> refreshed{};
};

// get_access_token, and force_refresh_access_token after a 401.
TokenSource stored_login(std::string base_url, TokenAccess access = {});
// access_token_or_static, and force_refresh_access_token after a 401.
TokenSource stored_login_or_static(std::string base_url, std::optional<std::string> static_token,
                                   TokenAccess access = {});
// One token as it is, never refreshed; wiped when the last copy goes.
TokenSource fixed_token(std::string token);
// A token the caller already holds, and force_refresh_access_token after a
// 401.
TokenSource held_then_refreshed(std::string token, std::string base_url, TokenAccess access = {});

enum class Unauthorized { fail, refresh_once };

// The steps of a refresh_once retry, told to the call before each is taken,
// so a caller can report where a retried call stopped.
enum class RetryStep { refreshing, resending };
using RetryObserver = std::function<void(RetryStep)>;

struct SessionOptions {
  http::ClientOptions client{};
  // Over a failure to obtain the token; empty: the failure as it is.
  std::string token_context{};
};

class ServiceSession {
 public:
  ServiceSession(std::string_view base_url, TokenSource tokens, SessionOptions options = {});

  const std::string& base_url() const { return client_.base_url(); }
  const http::RestClient& client() const { return client_; }

  // The token the next call would carry.
  async::Task<std::string> access_token() const;
  // A session on the same service that carries `token` and never refreshes
  // it: several calls made as one step (a beat and its re-enrolment).
  ServiceSession pinned(std::string token) const;

  // Sends the request with the bearer token and returns the answer whatever
  // its status. No answer throws the client's TransportError, under
  // `request_failed` when that is not empty.
  async::Task<http::Response> send(http::Request request, std::string request_failed = {},
                                   Unauthorized on_401 = Unauthorized::fail,
                                   RetryObserver observe = {}) const;

  // send() checked and decoded under the call's three contexts (as
  // http::fetch).
  template <class T>
  async::Task<T> fetch(http::Request request, http::CallTexts texts,
                       Unauthorized on_401 = Unauthorized::fail) const {
    const http::Response response = co_await checked(std::move(request), texts, on_401);
    co_return http::decode<T>(response, texts.decoding);
  }

  template <class T>
  async::Task<T> get(std::string path, http::CallTexts texts,
                     Unauthorized on_401 = Unauthorized::fail) const {
    return fetch<T>(http::Request{.method = http::Method::get, .path = std::move(path)},
                    std::move(texts), on_401);
  }

  template <class T, class Body>
  async::Task<T> post(std::string path, const Body& body, http::CallTexts texts,
                      Unauthorized on_401 = Unauthorized::fail) const {
    return fetch<T>(http::Request{.method = http::Method::post,
                                  .path = std::move(path),
                                  .json_body = json::write_text(body)},
                    std::move(texts), on_401);
  }

 private:
  async::Task<std::string> token_from(const std::function<async::Task<std::string>()>& get) const;
  async::Task<http::Response> checked(http::Request request, const http::CallTexts& texts,
                                      Unauthorized on_401) const;

  http::RestClient client_;
  TokenSource tokens_;
  std::string token_context_;
};

// A session on the stored login for a command the user runs: a failure to
// obtain the token reads "unable to obtain a fresh access token; run `zembric
// login` first" over its cause.
ServiceSession stored_login_session(std::string_view base_url, TokenAccess access = {},
                                    http::ClientOptions client = {});

}  // namespace zembric::account
