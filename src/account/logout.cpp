#include "account/logout.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "account/device_login.hpp"
#include "async/blocking.hpp"
#include "http/client.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::account {
namespace {

constexpr std::string_view kLogoutLog = "zembric_daemon::auth";

}  // namespace

RevokeRequest::~RevokeRequest() {
  util::wipe(token);
}

async::Task<void> run_logout(std::string base_url, LogoutSeams seams) {
  const auto print = seams.print ? seams.print : write_stdout;
  const auto warn = seams.warn ? seams.warn : write_stderr;

  std::shared_ptr<core::TokenStore> store =
      co_await async::run_blocking([open = seams.access.open_store] { return open(); });
  std::optional<core::TokenSet> tokens = co_await async::run_blocking([store] {
    return util::with_context("Reading local tokens", [&] { return store->load(); });
  });
  if (!tokens) {
    print("Already logged out — nothing to do.\n");
    co_return;
  }

  const http::RestClient client(base_url, http::ClientOptions{.timeout = seams.revoke_timeout});
  std::optional<std::string> revoke_failure;
  {
    RevokeRequest request{.token = tokens->refresh_token};
    std::string body = json::write_text(request);
    try {
      const http::Response answer = co_await client.send(http::Request{
          .method = http::Method::post, .path = std::string(kRevokePath), .json_body = body});
      if (!answer.ok()) {
        ZLOG_WARN(kLogoutLog,
                  "Remote /oauth/revoke returned non-success; clearing local tokens anyway",
                  {"status", answer.status});
        revoke_failure = fmt::format("the service answered {}", answer.status_text());
      }
    } catch (const std::exception& error) {
      ZLOG_WARN(kLogoutLog, "Could not reach /oauth/revoke; clearing local tokens anyway",
                {"error", std::string_view(error.what())});
      revoke_failure = error.what();
    }
    util::wipe(body);
  }
  tokens.reset();

  co_await async::run_blocking([store] {
    util::with_context("Clearing local token store", [&] {
      // A refresher of another process must not save a set after the clear.
      const auto lock = core::lock_token_store();
      store->clear();
    });
  });
  if (revoke_failure) {
    warn(
        fmt::format("Warning: could not revoke the session on the server: {}.\n", *revoke_failure));
    print("✓ Logged out. Local tokens cleared.\n");
  } else {
    print("✓ Logged out. Local tokens cleared and remote session revoked.\n");
  }
}

}  // namespace zembric::account
