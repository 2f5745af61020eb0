#include "support/full_service_standin.hpp"

#include <string>
#include <string_view>

namespace zembric::test {

FullServiceStandin::FullServiceStandin(std::int64_t opening_balance)
    : wallet(service, opening_balance), delegations(service, wallet) {
  grant.on_tokens_issued([this](std::string access, std::string refresh) {
    account.accept_access_token(std::move(access));
    account.accept_refresh_token(std::move(refresh));
  });
  service.relay().accept_tokens(
      [this](std::string_view token) { return account.issued_access_token(token); });
}

}  // namespace zembric::test
