#include "support/policy_standin.hpp"

#include <sodium.h>

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/service_placeholders.hpp"
#include "util/base64.hpp"

namespace zembric::test {

struct PolicyStandin::State {
  State() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
    crypto_sign_keypair(public_key.data(), secret_key.data());
  }
  ~State() { sodium_memzero(secret_key.data(), secret_key.size()); }

  // The service's signed text: the label line, the blocked terms, the
  // soft-flagged terms, the coins and the strict flag, one per line.
  std::string signed_json() const {
    const auto joined = [](const std::vector<std::string>& terms) {
      std::string text;
      for (const auto& term : terms) text += (text.empty() ? "" : ",") + term;
      return text;
    };
    const std::string message = std::string(core::kPlaceholderPolicySignatureLabel) + "\n" +
                                joined(blocked) + "\n" + joined(soft_flagged) + "\n" +
                                std::to_string(penalty_coins) + "\nfalse";
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key.data());
    return nlohmann::json{{"version", "1"},
                          {"blockedTerms", blocked},
                          {"softFlaggedTerms", soft_flagged},
                          {"penaltyCoins", penalty_coins},
                          {"strictMode", false},
                          {"algorithm", "ed25519"},
                          {"publicKey", util::encode_base64url(public_key)},
                          {"signature", util::encode_base64url(signature)}}
        .dump();
  }

  mutable std::mutex mutex;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::vector<std::string> blocked;
  std::vector<std::string> soft_flagged;
  std::uint64_t penalty_coins = 5;
};

PolicyStandin::PolicyStandin(ServiceStandin& service) : state_(std::make_shared<State>()) {
  service.on("GET", "/policy/content", [state = state_](const StandinRequest&) {
    std::scoped_lock lock(state->mutex);
    return StandinResponse::json(200, state->signed_json());
  });
}

std::string PolicyStandin::public_key_b64() const {
  return util::encode_base64url(state_->public_key);
}

void PolicyStandin::set_terms(std::vector<std::string> blocked,
                              std::vector<std::string> soft_flagged) {
  std::scoped_lock lock(state_->mutex);
  state_->blocked = std::move(blocked);
  state_->soft_flagged = std::move(soft_flagged);
}

std::string PolicyStandin::signed_policy_json() const {
  std::scoped_lock lock(state_->mutex);
  return state_->signed_json();
}

}  // namespace zembric::test
