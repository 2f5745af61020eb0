#include "account/service_session.hpp"

#include <memory>

#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::account {

namespace {

struct HeldToken {
  explicit HeldToken(std::string value) : text(std::move(value)) {}
  HeldToken(const HeldToken&) = delete;
  HeldToken& operator=(const HeldToken&) = delete;
  ~HeldToken() { util::wipe(text); }
  std::string text;
};

std::function<async::Task<std::string>()> forced_refresh(std::string base_url, TokenAccess access) {
  return [base_url = std::move(base_url), access = std::move(access)] {
    return force_refresh_access_token(base_url, access);
  };
}

}  // namespace

TokenSource stored_login(std::string base_url, TokenAccess access) {
  return TokenSource{.current = [base_url, access] { return get_access_token(base_url, access); },
                     .refreshed = forced_refresh(std::move(base_url), std::move(access))};
}

TokenSource stored_login_or_static(std::string base_url, std::optional<std::string> static_token,
                                   TokenAccess access) {
  return TokenSource{.current =
                         [base_url, access, static_token = std::move(static_token)] {
                           return access_token_or_static(base_url, static_token, access);
                         },
                     .refreshed = forced_refresh(std::move(base_url), std::move(access))};
}

TokenSource fixed_token(std::string token) {
  auto held = std::make_shared<const HeldToken>(std::move(token));
  return TokenSource{.current = [held]() -> async::Task<std::string> { co_return held->text; }};
}

TokenSource held_then_refreshed(std::string token, std::string base_url, TokenAccess access) {
  return TokenSource{.current = fixed_token(std::move(token)).current,
                     .refreshed = forced_refresh(std::move(base_url), std::move(access))};
}

ServiceSession::ServiceSession(std::string_view base_url, TokenSource tokens,
                               SessionOptions options)
    : client_(base_url, options.client),
      tokens_(std::move(tokens)),
      token_context_(std::move(options.token_context)) {}

async::Task<std::string> ServiceSession::token_from(
    const std::function<async::Task<std::string>()>& get) const {
  if (token_context_.empty()) co_return co_await get();
  try {
    co_return co_await get();
  } catch (...) {
    util::rethrow_with_context(token_context_);
  }
}

async::Task<std::string> ServiceSession::access_token() const {
  co_return co_await token_from(tokens_.current);
}

ServiceSession ServiceSession::pinned(std::string token) const {
  return ServiceSession(
      client_.base_url(), fixed_token(std::move(token)),
      SessionOptions{.client = client_.options(), .token_context = token_context_});
}

async::Task<http::Response> ServiceSession::send(http::Request request, std::string request_failed,
                                                 Unauthorized on_401, RetryObserver observe) const {
  // Tokens are obtained outside the call's context: a failed login is not a
  // failed request.
  const auto sent = [&](http::Request r) -> async::Task<http::Response> {
    if (request_failed.empty()) co_return co_await client_.send(std::move(r));
    try {
      co_return co_await client_.send(std::move(r));
    } catch (...) {
      util::rethrow_with_context(request_failed);
    }
  };
  std::optional<http::Request> retry;
  if (on_401 == Unauthorized::refresh_once && tokens_.refreshed) retry = request;
  request.options.bearer_token = co_await access_token();
  http::Response response = co_await sent(std::move(request));
  if (response.status != 401 || !retry) co_return response;

  util::wipe(response.body);
  if (observe) observe(RetryStep::refreshing);
  retry->options.bearer_token = co_await token_from(tokens_.refreshed);
  if (observe) observe(RetryStep::resending);
  co_return co_await sent(std::move(*retry));
}

async::Task<http::Response> ServiceSession::checked(http::Request request,
                                                    const http::CallTexts& texts,
                                                    Unauthorized on_401) const {
  http::Response response = co_await send(std::move(request), texts.request_failed, on_401);
  http::require_success(response, texts);
  co_return response;
}

ServiceSession stored_login_session(std::string_view base_url, TokenAccess access,
                                    http::ClientOptions client) {
  return ServiceSession(
      base_url, stored_login(std::string(base_url), std::move(access)),
      SessionOptions{
          .client = client,
          .token_context = "unable to obtain a fresh access token; run `zembric login` first"});
}

}  // namespace zembric::account
