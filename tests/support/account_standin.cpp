#include "support/account_standin.hpp"

#include <sodium.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/service_placeholders.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace zembric::test {

namespace {

using Json = nlohmann::json;

StandinResponse json_answer(int status, const Json& body) {
  return StandinResponse::json(status, body.dump());
}

// The proof the daemon signs: prefix, public key, timestamp big-endian.
bool proof_verifies(const util::Bytes& public_key, std::uint64_t timestamp_ms,
                    const util::Bytes& signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  util::Bytes message(core::kPlaceholderEnrolProofPrefix.begin(),
                      core::kPlaceholderEnrolProofPrefix.end());
  message.insert(message.end(), public_key.begin(), public_key.end());
  for (int shift = 56; shift >= 0; shift -= 8) {
    message.push_back(static_cast<std::uint8_t>(timestamp_ms >> shift));
  }
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace

struct AccountStandin::State {
  mutable std::mutex mutex;
  std::string accepted_refresh;
  std::set<std::string, std::less<>> issued_access;
  // The added families: their current refresh token, and every access token
  // they were given, each with the family's name.
  std::map<std::string, std::string, std::less<>> family_refresh;
  std::map<std::string, std::string, std::less<>> family_access;
  int families = 0;
  int refreshes = 0;
  std::int64_t expires_in = 3600;
  std::chrono::milliseconds refresh_delay{0};
  std::vector<EnrolmentCheck> enrolments;
  std::string donor_settings =
      R"({"maxConcurrentTotal":2,"excludedCategories":[],"dailyTokenBudget":200000})";
  std::string wallet = R"({"coinBalance":0})";
  std::string ledger = R"({"content":[]})";
  std::optional<Json> key_vault;
  std::optional<std::string> escrow_public_key;
  std::string admin_secret;
  std::optional<std::string> escrow_key_upload;
  std::optional<std::string> escrow_blob;
  std::map<std::string, std::string> dispute_results;
  std::map<std::string, std::string> durable_results;

  bool admin(const StandinRequest& request) const {
    const auto given = request.header("X-Admin-Secret");
    return !admin_secret.empty() && given == admin_secret;
  }
};

AccountStandin::AccountStandin(ServiceStandin& service) : state_(std::make_shared<State>()) {
  auto state = state_;

  service.on("POST", "/oauth/token", [state](const StandinRequest& request) {
    const Json body = Json::parse(request.body);
    std::scoped_lock lock(state->mutex);
    StandinResponse response;
    const auto given = body.value("refresh_token", "");
    const bool main_family = !state->accepted_refresh.empty() && given == state->accepted_refresh;
    const auto family = state->family_refresh.find(given);
    if (body.value("grant_type", "") != "refresh_token" ||
        body.value("client_id", "") != "zembric-daemon" ||
        (!main_family && family == state->family_refresh.end())) {
      response = json_answer(400, {{"error", "invalid_grant"}});
    } else {
      const int n = ++state->refreshes;
      const auto access = "access-" + std::to_string(n);
      const auto refresh = "refresh-" + std::to_string(n);
      if (main_family) {
        state->accepted_refresh = refresh;
      } else {
        const auto name = family->second;
        state->family_refresh.erase(family);
        state->family_refresh.emplace(refresh, name);
        state->family_access.emplace(access, name);
      }
      state->issued_access.insert(access);
      response = json_answer(200, {{"access_token", access},
                                   {"refresh_token", refresh},
                                   {"expires_in", state->expires_in}});
    }
    response.delay = state->refresh_delay;
    return response;
  });

  service.on("POST", "/api/daemon/enrol", [state](const StandinRequest& request) {
    if (!request.has_bearer()) return StandinResponse::text(401, "missing bearer token");
    const Json body = Json::parse(request.body);
    EnrolmentCheck check;
    check.device_pubkey_b64 = body.at("devicePubkeyB64").get<std::string>();
    check.timestamp_ms = body.at("timestampMs").get<std::uint64_t>();
    check.platform = body.at("platform").get<std::string>();
    check.daemon_version = body.at("daemonVersion").get<std::string>();
    util::Bytes public_key;
    try {
      public_key = util::decode_base64url(check.device_pubkey_b64);
      check.proof_valid =
          proof_verifies(public_key, check.timestamp_ms,
                         util::decode_base64url(body.at("proof").get<std::string>()));
    } catch (const std::exception&) {
      check.proof_valid = false;
    }
    {
      std::scoped_lock lock(state->mutex);
      state->enrolments.push_back(check);
    }
    if (!check.proof_valid) return StandinResponse::text(401, "invalid enrolment proof");
    const auto device_id = util::Uuid::v5(util::Uuid::namespace_url(), check.device_pubkey_b64);
    return json_answer(
        200, {{"deviceId", device_id.to_string()}, {"enrolledAt", "2025-06-01T12:00:00Z"}});
  });

  service.on("POST", "/api/donor/enrol", [](const StandinRequest& request) {
    if (!request.has_bearer()) return StandinResponse::text(401, "missing bearer token");
    const Json body = Json::parse(request.body);
    return json_answer(200, {{"profileId", "7d444840-9dc0-11d1-b245-5ffdce74fad2"},
                             {"status", "ACTIVE"},
                             {"enabled", true},
                             {"tosAcceptedVersion", body.at("tosVersion")}});
  });

  const auto scripted = [state](std::string State::*member) {
    return [state, member](const StandinRequest& request) {
      if (!request.has_bearer()) return StandinResponse::text(401, "missing bearer token");
      std::scoped_lock lock(state->mutex);
      return StandinResponse::json(200, (*state).*member);
    };
  };
  service.on("GET", "/api/donor/settings", scripted(&State::donor_settings));
  service.on("GET", "/wallet", scripted(&State::wallet));
  service.on("GET", "/wallet/ledger", scripted(&State::ledger));

  service.on("GET", "/me/key-vault", [state](const StandinRequest&) {
    std::scoped_lock lock(state->mutex);
    if (!state->key_vault) return StandinResponse::text(404, "no key vault");
    return json_answer(200, *state->key_vault);
  });
  service.on("POST", "/me/key-vault", [state](const StandinRequest& request) {
    Json body = Json::parse(request.body);
    std::scoped_lock lock(state->mutex);
    state->key_vault = std::move(body);
    return StandinResponse::json(201, "{}");
  });

  service.on("GET", "/escrow/public-key", [state](const StandinRequest&) {
    std::scoped_lock lock(state->mutex);
    if (!state->escrow_public_key) return StandinResponse::text(404, "");
    return json_answer(200, {{"publicKey", *state->escrow_public_key}});
  });
  service.on("POST", "/admin/escrow-key", [state](const StandinRequest& request) {
    std::scoped_lock lock(state->mutex);
    if (!state->admin(request)) return StandinResponse::text(403, "admin secret required");
    const Json body = Json::parse(request.body);
    state->escrow_key_upload = request.body;
    state->escrow_blob = body.at("blob").get<std::string>();
    state->escrow_public_key = body.at("publicKey").get<std::string>();
    return StandinResponse::json(200, "{}");
  });
  service.on("GET", "/admin/escrow-key/blob", [state](const StandinRequest& request) {
    std::scoped_lock lock(state->mutex);
    if (!state->admin(request)) return StandinResponse::text(403, "admin secret required");
    if (!state->escrow_blob) return StandinResponse::text(404, "no escrow key");
    return StandinResponse::json(200, *state->escrow_blob);
  });
  service.on("GET", "/admin/disputes/*/escrow-result", [state](const StandinRequest& request) {
    std::scoped_lock lock(state->mutex);
    if (!state->admin(request)) return StandinResponse::text(403, "admin secret required");
    const std::string id = request.path.substr(16, request.path.size() - 16 - 14);
    const auto found = state->dispute_results.find(id);
    if (found == state->dispute_results.end()) return StandinResponse::text(404, "no such dispute");
    return StandinResponse::text(200, found->second + "\n");
  });

  service.on("POST", "/delegations/*/durable-result", [state](const StandinRequest& request) {
    if (!request.has_bearer()) return StandinResponse::text(401, "missing bearer token");
    const Json body = Json::parse(request.body);
    const std::string id = request.path.substr(13, request.path.size() - 13 - 15);
    std::scoped_lock lock(state->mutex);
    state->durable_results[id] = body.at("resultSealedUser").get<std::string>();
    return StandinResponse{.status = 204};
  });
  service.on("GET", "/delegations/*/durable-result", [state](const StandinRequest& request) {
    const std::string id = request.path.substr(13, request.path.size() - 13 - 15);
    std::scoped_lock lock(state->mutex);
    const auto found = state->durable_results.find(id);
    if (found == state->durable_results.end()) return StandinResponse::text(404, "");
    return json_answer(200, {{"resultSealedUser", found->second}});
  });
}

AccountStandin::~AccountStandin() = default;

void AccountStandin::accept_refresh_token(std::string token) {
  std::scoped_lock lock(state_->mutex);
  state_->accepted_refresh = std::move(token);
}

void AccountStandin::accept_access_token(std::string token) {
  std::scoped_lock lock(state_->mutex);
  state_->issued_access.insert(std::move(token));
}

bool AccountStandin::issued_access_token(std::string_view token) const {
  std::scoped_lock lock(state_->mutex);
  return state_->issued_access.contains(token);
}

void AccountStandin::add_token_family(std::string access, std::string refresh) {
  std::scoped_lock lock(state_->mutex);
  const auto name = "device-" + std::to_string(++state_->families);
  state_->issued_access.insert(access);
  state_->family_access.insert_or_assign(std::move(access), name);
  state_->family_refresh.insert_or_assign(std::move(refresh), name);
}

std::string AccountStandin::token_holder(std::string_view access) const {
  std::scoped_lock lock(state_->mutex);
  const auto found = state_->family_access.find(access);
  return found == state_->family_access.end() ? std::string(access) : found->second;
}

std::string AccountStandin::accepted_refresh_token() const {
  std::scoped_lock lock(state_->mutex);
  return state_->accepted_refresh;
}

int AccountStandin::successful_refreshes() const {
  std::scoped_lock lock(state_->mutex);
  return state_->refreshes;
}

void AccountStandin::set_expires_in(std::int64_t seconds) {
  std::scoped_lock lock(state_->mutex);
  state_->expires_in = seconds;
}

void AccountStandin::set_refresh_delay(std::chrono::milliseconds delay) {
  std::scoped_lock lock(state_->mutex);
  state_->refresh_delay = delay;
}

std::vector<EnrolmentCheck> AccountStandin::enrolments() const {
  std::scoped_lock lock(state_->mutex);
  return state_->enrolments;
}

void AccountStandin::set_donor_settings(std::string Json) {
  std::scoped_lock lock(state_->mutex);
  state_->donor_settings = std::move(Json);
}

void AccountStandin::set_wallet(std::string Json) {
  std::scoped_lock lock(state_->mutex);
  state_->wallet = std::move(Json);
}

void AccountStandin::set_ledger(std::string Json) {
  std::scoped_lock lock(state_->mutex);
  state_->ledger = std::move(Json);
}

std::optional<std::string> AccountStandin::stored_key_vault() const {
  std::scoped_lock lock(state_->mutex);
  if (!state_->key_vault) return std::nullopt;
  return state_->key_vault->dump();
}

void AccountStandin::set_escrow_public_key(std::optional<std::string> key_b64) {
  std::scoped_lock lock(state_->mutex);
  state_->escrow_public_key = std::move(key_b64);
}

void AccountStandin::set_admin_secret(std::string secret) {
  std::scoped_lock lock(state_->mutex);
  state_->admin_secret = std::move(secret);
}

std::optional<std::string> AccountStandin::stored_escrow_key() const {
  std::scoped_lock lock(state_->mutex);
  return state_->escrow_key_upload;
}

void AccountStandin::set_dispute_result(std::string delegation_id, std::string sealed_b64) {
  std::scoped_lock lock(state_->mutex);
  state_->dispute_results[std::move(delegation_id)] = std::move(sealed_b64);
}

std::optional<std::string> AccountStandin::durable_result(const std::string& delegation_id) const {
  std::scoped_lock lock(state_->mutex);
  const auto found = state_->durable_results.find(delegation_id);
  if (found == state_->durable_results.end()) return std::nullopt;
  return found->second;
}

}  // namespace zembric::test
