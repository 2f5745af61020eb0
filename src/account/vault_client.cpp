#include "account/vault_client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "http/id_path.hpp"
#include "json/io.hpp"
#include "util/error.hpp"

namespace zembric::account {

namespace {

constexpr std::string_view kKeyVaultPath = "/me/key-vault";
constexpr std::string_view kEscrowPublicKeyPath = "/escrow/public-key";
constexpr std::string_view kAdminEscrowKeyPath = "/admin/escrow-key";
constexpr std::string_view kAdminEscrowBlobPath = "/admin/escrow-key/blob";
constexpr std::string_view kAdminHeader = "X-Admin-Secret";

struct EscrowKeyUpload {
  std::string blob;
  std::string publicKey;
};

constexpr auto describe_record(std::type_identity<EscrowKeyUpload>) {
  return json::record<EscrowKeyUpload>("EscrowKeyUpload",
                                       json::field("blob", &EscrowKeyUpload::blob),
                                       json::field("publicKey", &EscrowKeyUpload::publicKey));
}

// The service expects the keys in sorted order.
struct DurableResultCopy {
  std::string resultSealedEscrow;
  std::string resultSealedUser;
};

constexpr auto describe_record(std::type_identity<DurableResultCopy>) {
  return json::record<DurableResultCopy>(
      "DurableResultCopy",
      json::field("resultSealedEscrow", &DurableResultCopy::resultSealedEscrow),
      json::field("resultSealedUser", &DurableResultCopy::resultSealedUser));
}

http::CallOptions admin(std::string admin_secret) {
  return http::CallOptions{
      .headers = {http::Header{std::string(kAdminHeader), std::move(admin_secret)}}};
}

std::string durable_result_path(const util::Uuid& delegation_id) {
  return http::path_with_id("/delegations/", delegation_id, "/durable-result");
}

// Sends the request; no answer fails with "GET {url}" / "POST {url}".
async::Task<http::Response> send(const ServiceSession& session, http::Request request) {
  std::string context = http::send_context(request.method, session.client().url_for(request.path));
  co_return co_await session.send(std::move(request), std::move(context));
}

// A 2xx is success; anything else "{what} -> {status}: {body}".
void require_success(const http::Response& response, std::string_view what) {
  if (!response.ok())
    throw http::status_failure(http::StatusForm::code_arrow_with_body, what, response);
}

nlohmann::json parse_body(const http::Response& response, std::string_view context) {
  return util::with_context(context,
                            [&] { return json::read_text<nlohmann::json>(response.body); });
}

std::optional<std::string> string_member(const nlohmann::json& value, const std::string& member) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(member);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The optional-member pattern: 404 is none, the member is read leniently.
async::Task<std::optional<std::string>> fetch_optional_member(const ServiceSession& session,
                                                              std::string path,
                                                              std::string_view refused,
                                                              std::string_view parsing,
                                                              std::string member) {
  const http::Response response = co_await send(session, http::Request{
                                                             .method = http::Method::get,
                                                             .path = std::move(path),
                                                         });
  if (response.status == 404) co_return std::nullopt;
  require_success(response, refused);
  co_return string_member(parse_body(response, parsing), member);
}

async::Task<void> post_expecting_success(const ServiceSession& session, std::string path,
                                         std::string body, http::CallOptions options,
                                         std::string_view refused) {
  const http::Response response =
      co_await send(session, http::Request{.method = http::Method::post,
                                           .path = std::move(path),
                                           .json_body = std::move(body),
                                           .options = std::move(options)});
  require_success(response, refused);
}

}  // namespace

KeyVaultUpload key_vault_upload_from(const core::UserVaultSetup& setup) {
  return KeyVaultUpload{.blob = setup.vault_json,
                        .publicKey = setup.public_key_b64,
                        .recoveryEnabled = true,
                        .escrowRecoverySealed = setup.escrow_sealed_secret_b64};
}

async::Task<std::optional<std::string>> fetch_key_vault_field(const ServiceSession& session,
                                                              std::string member) {
  co_return co_await fetch_optional_member(session, std::string(kKeyVaultPath), "GET /me/key-vault",
                                           "parse key-vault response", std::move(member));
}

async::Task<std::optional<std::string>> fetch_key_vault(const ServiceSession& session) {
  co_return co_await fetch_key_vault_field(session, "blob");
}

async::Task<std::optional<std::string>> fetch_key_vault_public_key(const ServiceSession& session) {
  co_return co_await fetch_key_vault_field(session, "publicKey");
}

async::Task<void> store_key_vault(const ServiceSession& session, KeyVaultUpload upload) {
  co_await post_expecting_success(session, std::string(kKeyVaultPath), json::write_text(upload),
                                  http::CallOptions{}, "POST /me/key-vault");
}

async::Task<std::string> fetch_escrow_public_key(const ServiceSession& session) {
  const http::Response response =
      co_await send(session, http::Request{
                                 .method = http::Method::get,
                                 .path = std::string(kEscrowPublicKeyPath),
                             });
  require_success(response, "GET /escrow/public-key");
  auto key = string_member(parse_body(response, "parse escrow public-key response"), "publicKey");
  if (!key) throw util::Error("escrow public-key response missing publicKey");
  co_return std::move(*key);
}

async::Task<void> post_escrow_key(const ServiceSession& session, std::string admin_secret,
                                  std::string blob_json, std::string public_key_b64) {
  co_await post_expecting_success(
      session, std::string(kAdminEscrowKeyPath),
      json::write_text(EscrowKeyUpload{std::move(blob_json), std::move(public_key_b64)}),
      admin(std::move(admin_secret)), "POST /admin/escrow-key");
}

async::Task<std::string> fetch_escrow_blob(const ServiceSession& session,
                                           std::string admin_secret) {
  const http::Response response =
      co_await send(session, http::Request{.method = http::Method::get,
                                           .path = std::string(kAdminEscrowBlobPath),
                                           .options = admin(std::move(admin_secret))});
  co_return read_success_text(response, kAdminEscrowBlobPath);
}

async::Task<std::string> fetch_dispute_escrow_result(const ServiceSession& session,
                                                     std::string admin_secret,
                                                     util::Uuid delegation_id) {
  const http::Response response = co_await send(
      session,
      http::Request{.method = http::Method::get,
                    .path = http::path_with_id("/admin/disputes/", delegation_id, "/escrow-result"),
                    .options = admin(std::move(admin_secret))});
  co_return read_success_text(response, "escrow-result");
}

async::Task<void> store_durable_result_copy(const ServiceSession& session, util::Uuid delegation_id,
                                            std::string sealed_for_user,
                                            std::string sealed_for_escrow) {
  co_await post_expecting_success(
      session, durable_result_path(delegation_id),
      json::write_text(DurableResultCopy{.resultSealedEscrow = std::move(sealed_for_escrow),
                                         .resultSealedUser = std::move(sealed_for_user)}),
      http::CallOptions{}, "POST durable-result");
}

async::Task<std::optional<std::string>> fetch_durable_result(const ServiceSession& session,
                                                             util::Uuid delegation_id) {
  co_return co_await fetch_optional_member(session, durable_result_path(delegation_id),
                                           "GET durable-result", "parse durable-result response",
                                           "resultSealedUser");
}

std::string read_success_text(const http::Response& response, std::string_view label) {
  require_success(response, fmt::format("GET {}", label));
  return response.body;
}

}  // namespace zembric::account
