#include "client/login_gate.hpp"

#include <unistd.h>

#include <cstdio>

#include "account/auth_error.hpp"
#include "account/login_command.hpp"
#include "async/outcome.hpp"

namespace zembric::client {

async::Task<std::string> ensure_access_token(std::string base_url, account::TokenAccess access) {
  auto first = co_await async::capture(account::get_access_token(base_url, access));
  if (first) co_return std::move(first.value());
  const auto* auth = account::find_auth_error(first.error());
  if (auth == nullptr || auth->kind() == account::AuthErrorKind::Transient) {
    first.rethrow_if_failed();
  }
  account::LoginCommandSeams seams;
  seams.login.access = access;
  seams.login.print = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  if (::isatty(STDIN_FILENO) != 1) {
    // The vault offer asks questions on standard input, which here carries
    // the piped prompt; `zembric vault setup` can be run later.
    seams.offer_vault = [](std::string) -> async::Task<void> { co_return; };
  }
  co_await account::run_login(base_url, std::move(seams));
  co_return co_await account::get_access_token(std::move(base_url), std::move(access));
}

}  // namespace zembric::client
