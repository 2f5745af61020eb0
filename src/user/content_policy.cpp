#include "user/content_policy.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>

#include "core/crypto_init.hpp"
#include "core/service_placeholders.hpp"
#include "core/session_crypto.hpp"
#include "http/errors.hpp"
#include "json/io.hpp"
#include "platform/unicode_case.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::user {

namespace {

std::optional<std::string_view> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string join(const std::vector<std::string>& terms) {
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ',';
    out += terms[i];
  }
  return out;
}

std::string lower_case(std::string_view text) {
  return util::with_context("lower-casing text for the content policy",
                            [&] { return platform::unicode_lower(text); });
}

std::optional<std::string> first_found(const std::vector<std::string>& terms,
                                       std::string_view haystack) {
  for (const auto& term : terms) {
    if (!term.empty() && haystack.find(term) != std::string_view::npos) return term;
  }
  return std::nullopt;
}

}  // namespace

ContentPolicy read_content_policy(std::string_view body) {
  return util::with_context("reading content policy", [&] {
    // The member table also reads the positional (array) form; the service
    // answers an object, so anything else is unreadable.
    if (!util::trim_ascii(body, " \t\r\n").starts_with('{')) {
      throw util::Error("content policy answer is not a JSON object");
    }
    return json::read_text<ContentPolicy>(body);
  });
}

async::Task<ContentPolicy> fetch_content_policy(const account::ServiceSession& session) {
  http::Request request{.method = http::Method::get, .path = "/policy/content"};
  std::string context = http::send_context(request.method, session.client().url_for(request.path));
  const http::Response response = co_await session.send(std::move(request), std::move(context));
  if (!response.ok()) {
    throw http::status_failure(http::StatusForm::after_colon_with_body, "fetching content policy",
                               response);
  }
  co_return read_content_policy(response.body);
}

std::string content_policy_signed_text(const ContentPolicy& policy) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", core::kPlaceholderPolicySignatureLabel,
                     join(policy.blockedTerms), join(policy.softFlaggedTerms), policy.penaltyCoins,
                     policy.strictMode ? "true" : "false");
}

std::vector<std::string> pinned_policy_keyring(std::span<const std::string_view> built_in,
                                               std::optional<std::string_view> extra_keys) {
  std::vector<std::string> keys(built_in.begin(), built_in.end());
  if (!extra_keys) return keys;
  std::string_view rest = *extra_keys;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = util::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) keys.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return keys;
}

bool verify_content_policy_signature(const ContentPolicy& policy,
                                     std::span<const std::string_view> built_in) {
  core::init_crypto_library();
  const std::string message = content_policy_signed_text(policy);
  core::Ed25519Signature signature{};
  try {
    signature = core::decode_ed25519_signature_b64(policy.signature);
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& key_text : pinned_policy_keyring(built_in, env_text(kPolicyPubkeyEnv))) {
    core::Ed25519PublicKey key{};
    try {
      key = core::decode_ed25519_public_key_b64(key_text);
    } catch (const std::exception&) {
      continue;
    }
    if (crypto_sign_verify_detached(signature.data(),
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.data()) == 0) {
      return true;
    }
  }
  return false;
}

bool verify_content_policy_signature(const ContentPolicy& policy) {
  return verify_content_policy_signature(policy, core::kPlaceholderPolicySigningKeys);
}

bool content_policy_strict_mode(std::optional<std::string_view> value) {
  return !(value && (*value == "0" || *value == "false" || *value == "FALSE"));
}

bool content_policy_strict_mode() {
  return content_policy_strict_mode(env_text(kPolicyStrictEnv));
}

ContentPolicyVerdict match_content_policy(const ContentPolicy& policy, std::string_view text) {
  const std::string lowered = lower_case(text);
  if (auto term = first_found(policy.blockedTerms, lowered)) {
    return {ContentPolicyVerdict::Kind::blocked, std::move(*term)};
  }
  if (auto term = first_found(policy.softFlaggedTerms, lowered)) {
    return {ContentPolicyVerdict::Kind::soft_flagged, std::move(*term)};
  }
  return {};
}

void screen_outgoing_text(const ContentPolicy* policy, std::string_view text,
                          std::span<const std::string_view> built_in,
                          const std::function<void(std::string_view)>& warn) {
  if (policy == nullptr) {
    if (content_policy_strict_mode()) {
      throw util::Error("content policy unavailable and strict mode is on — refusing to send");
    }
    warn("content policy unavailable — proceeding (non-strict)");
    return;
  }
  if (!verify_content_policy_signature(*policy, built_in)) {
    if (content_policy_strict_mode()) {
      throw util::Error(
          "content policy signature did not verify against the pinned keyring (strict mode) — "
          "refusing to send");
    }
    warn("content policy signature unverified — enforcing terms anyway (non-strict)");
  }
  const ContentPolicyVerdict verdict = match_content_policy(*policy, text);
  switch (verdict.kind) {
    case ContentPolicyVerdict::Kind::blocked:
      throw util::Error(fmt::format(
          "content policy: request blocked by rule '{}'. Edit the prompt or context and try again.",
          verdict.term));
    case ContentPolicyVerdict::Kind::soft_flagged:
      warn(fmt::format("content policy: request soft-flagged by '{}' (allowed)", verdict.term));
      return;
    case ContentPolicyVerdict::Kind::allowed:
      return;
  }
}

}  // namespace zembric::user
