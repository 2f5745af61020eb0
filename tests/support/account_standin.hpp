#pragma once
// The account endpoints of the service on a ServiceStandin, answering as the
// service does: the OAuth refresh with rotating refresh tokens, the device
// enrolment with its proof checked (libsodium, against the same proof prefix
// the daemon uses), the donor enrolment and settings, the wallet and ledger,
// the key vault, the escrow key and its admin endpoints, dispute results and
// durable result copies.
//
// A test that needs another answer registers its own handler on the same
// ServiceStandin afterwards: the later registration wins.
//
// Handlers run on the stand-in's threads; every accessor here is thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/service_standin.hpp"

namespace zembric::test {

struct EnrolmentCheck {
  bool proof_valid = false;
  std::string device_pubkey_b64;
  std::uint64_t timestamp_ms = 0;
  std::string platform;
  std::string daemon_version;
};

class AccountStandin {
 public:
  // Registers every account endpoint on `service`, which must outlive this.
  explicit AccountStandin(ServiceStandin& service);
  ~AccountStandin();
  AccountStandin(const AccountStandin&) = delete;
  AccountStandin& operator=(const AccountStandin&) = delete;

  // OAuth: the one refresh token the service accepts now. A refresh with it
  // answers "access-{n}" / "refresh-{n}" (n counting successful refreshes) and
  // makes the new refresh token the accepted one; any other token gets 400
  // {"error":"invalid_grant"}.
  void accept_refresh_token(std::string token);
  std::string accepted_refresh_token() const;
  // Access tokens of this token family: every one a refresh answered, and
  // those issued elsewhere (the device grant) and made known here.
  void accept_access_token(std::string token);
  bool issued_access_token(std::string_view token) const;
  // Another device login (another member, or the same member's other
  // machine): its refresh token is accepted beside the one above and rotates
  // on its own, answered as above; its access tokens, those of its refreshes
  // included, are issued ones and belong to a family of their own.
  void add_token_family(std::string access, std::string refresh);
  // Who holds an access token, as the service tells its devices apart: the
  // same name for every token of one added family; the token itself for any
  // other token.
  std::string token_holder(std::string_view access) const;
  int successful_refreshes() const;
  void set_expires_in(std::int64_t seconds);
  // Holds every refresh answer back this long.
  void set_refresh_delay(std::chrono::milliseconds delay);

  // Device enrolment: every checked request, in order. A request whose proof
  // does not verify is answered 401.
  std::vector<EnrolmentCheck> enrolments() const;

  // Bodies answered as they are (JSON text).
  void set_donor_settings(std::string json);
  void set_wallet(std::string json);
  void set_ledger(std::string json);

  // Key vault and escrow material held by the service.
  std::optional<std::string> stored_key_vault() const;  // the last upload's body
  void set_escrow_public_key(std::optional<std::string> key_b64);
  // The admin endpoints answer 403 unless X-Admin-Secret is this.
  void set_admin_secret(std::string secret);
  std::optional<std::string> stored_escrow_key() const;  // the last upload's body
  void set_dispute_result(std::string delegation_id, std::string sealed_b64);
  std::optional<std::string> durable_result(const std::string& delegation_id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zembric::test
