#include "support/full_service_standin.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/base64.hpp"

namespace zembric::test {

FullServiceStandin::FullServiceStandin(std::int64_t opening_balance)
    : wallet(service, opening_balance), delegations(service, wallet) {
  // Each login is a device of its own, refreshed apart from the others: a
  // donor and a user on one stand-in both keep their logins.
  grant.on_tokens_issued([this](std::string access, std::string refresh) {
    account.add_token_family(std::move(access), std::move(refresh));
  });
  service.relay().accept_tokens(
      [this](std::string_view token) { return account.issued_access_token(token); });
  delegations.identify_donors(
      [this](std::string_view token) { return account.token_holder(token); });
}

void FullServiceStandin::serve_user_keys(const core::X25519KeyPair& escrow,
                                         const core::X25519KeyPair& vault) {
  account.set_escrow_public_key(util::encode_base64url(escrow.public_key));
  service.on(
      "GET", "/me/key-vault",
      StandinResponse::json(
          200, nlohmann::json{{"publicKey", util::encode_base64url(vault.public_key)}}.dump()));
}

}  // namespace zembric::test
