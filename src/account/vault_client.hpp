#pragma once
// The service endpoints that hold end-to-end encryption material: the user's
// passphrase vault, the platform escrow public key, the administrator's escrow
// key endpoints and the durable copy of a delegation result. Each operation
// makes one request through the caller's session, keeps nothing and retries nothing; the key
// material is made and opened elsewhere (core/key_vault.hpp) and only moved here. The session gives
// the base URL, the time-out and the bearer token.
//
// Failures, by kind:
//   no answer           "GET {url}" / "POST {url}" (the full URL) over the client's error
//   refused status      "{what} -> {status number}: {body}" with a fixed path or label
//   undecodable answer  a fixed context over the parser's error
// The admin secret and the bearer token never appear in any of them.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "account/service_session.hpp"
#include "async/runtime.hpp"
#include "core/key_vault.hpp"
#include "http/client.hpp"
#include "json/record.hpp"
#include "util/uuid.hpp"

namespace zembric::account {

// The body of POST /me/key-vault, members in this order.
struct KeyVaultUpload {
  std::string blob{};       // the KeyVaultBlob as compact JSON text
  std::string publicKey{};  // base64url of 32 bytes
  bool recoveryEnabled = false;
  // The secret key sealed to the escrow key, base64url; left out (never null)
  // when there is no escrow copy.
  std::optional<std::string> escrowRecoverySealed{};
};

constexpr auto describe_record(std::type_identity<KeyVaultUpload>) {
  using R = KeyVaultUpload;
  return json::record<R>(
      "KeyVaultUpload", json::field("blob", &R::blob), json::field("publicKey", &R::publicKey),
      json::field("recoveryEnabled", &R::recoveryEnabled),
      json::field("escrowRecoverySealed", &R::escrowRecoverySealed).skip_if_none());
}

// The upload for a vault made by core::setup_user_vault (recovery enabled,
// with its escrow copy).
KeyVaultUpload key_vault_upload_from(const core::UserVaultSetup& setup);

// GET /me/key-vault: the named string member, or none when the service has no
// vault (404) or the member is missing, null or not a string. Errors:
// "GET /me/key-vault -> {status}: {body}", "parse key-vault response".
async::Task<std::optional<std::string>> fetch_key_vault_field(const ServiceSession& session,
                                                              std::string member);
// The vault's JSON text (member "blob"), or none.
async::Task<std::optional<std::string>> fetch_key_vault(const ServiceSession& session);
// The user's public key, base64url (member "publicKey"), or none.
async::Task<std::optional<std::string>> fetch_key_vault_public_key(const ServiceSession& session);

// POST /me/key-vault. Error: "POST /me/key-vault -> {status}: {body}".
async::Task<void> store_key_vault(const ServiceSession& session, KeyVaultUpload upload);

// GET /escrow/public-key: the escrow public key, base64url. Errors:
// "GET /escrow/public-key -> {status}: {body}" (404 included), "parse escrow
// public-key response", "escrow public-key response missing publicKey".
async::Task<std::string> fetch_escrow_public_key(const ServiceSession& session);

// The administrator's calls carry the secret in the header X-Admin-Secret.

// POST /admin/escrow-key with {blob, publicKey}. Error:
// "POST /admin/escrow-key -> {status}: {body}".
async::Task<void> post_escrow_key(const ServiceSession& session, std::string admin_secret,
                                  std::string blob_json, std::string public_key_b64);
// GET /admin/escrow-key/blob: the escrow vault's JSON text, as received.
// Error: "GET /admin/escrow-key/blob -> {status}: {body}".
async::Task<std::string> fetch_escrow_blob(const ServiceSession& session, std::string admin_secret);
// GET /admin/disputes/{id}/escrow-result: the result sealed to the escrow
// key, base64url text as received (the caller trims it). Error:
// "GET escrow-result -> {status}: {body}".
async::Task<std::string> fetch_dispute_escrow_result(const ServiceSession& session,
                                                     std::string admin_secret,
                                                     util::Uuid delegation_id);

// POST /delegations/{id}/durable-result with both sealed copies. Error:
// "POST durable-result -> {status}: {body}".
async::Task<void> store_durable_result_copy(const ServiceSession& session, util::Uuid delegation_id,
                                            std::string sealed_for_user,
                                            std::string sealed_for_escrow);
// GET /delegations/{id}/durable-result: member resultSealedUser, or none (404,
// or the member missing). Errors: "GET durable-result -> {status}: {body}",
// "parse durable-result response".
async::Task<std::optional<std::string>> fetch_durable_result(const ServiceSession& session,
                                                             util::Uuid delegation_id);

// The body of an answer already received; a status outside 200 to 299 fails
// with "GET {label} -> {status}: {body}".
std::string read_success_text(const http::Response& response, std::string_view label);

}  // namespace zembric::account
