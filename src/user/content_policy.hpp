#pragma once
// The service's signed content policy: what outgoing text is screened
// against before a task envelope leaves this machine. The signature is
// checked against a pinned keyring (the service's built-in signing keys, then
// any extra keys named in ZEMBRIC_POLICY_PUBKEY), never against a key the
// policy names itself. Nothing here keeps state: the environment is read at
// every call.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "account/service_session.hpp"
#include "async/runtime.hpp"
#include "json/record.hpp"

namespace zembric::user {

inline constexpr std::string_view kPolicyPubkeyEnv = "ZEMBRIC_POLICY_PUBKEY";
inline constexpr std::string_view kPolicyStrictEnv = "ZEMBRIC_POLICY_STRICT";

struct ContentPolicy {
  std::string version{};
  std::vector<std::string> blockedTerms{};
  std::vector<std::string> softFlaggedTerms{};
  std::uint64_t penaltyCoins = 0;
  bool strictMode = false;
  std::string algorithm{};
  std::string publicKey{};
  std::string signature{};  // base64url of a 64-byte Ed25519 signature
};

constexpr auto describe_record(std::type_identity<ContentPolicy>) {
  using R = ContentPolicy;
  return json::record<R>("ContentPolicy", json::field("version", &R::version),
                         json::field("blockedTerms", &R::blockedTerms).defaulted(),
                         json::field("softFlaggedTerms", &R::softFlaggedTerms).defaulted(),
                         json::field("penaltyCoins", &R::penaltyCoins).defaulted(),
                         json::field("strictMode", &R::strictMode).defaulted(),
                         json::field("algorithm", &R::algorithm).defaulted(),
                         json::field("publicKey", &R::publicKey).defaulted(),
                         json::field("signature", &R::signature).defaulted());
}

// The answer body of GET /policy/content. Throws util::Error "reading
// content policy" over the reader's error for anything but a JSON object
// that reads whole.
ContentPolicy read_content_policy(std::string_view body);

// The bytes the signature covers: the label line, the blocked terms joined
// by ",", the soft-flagged terms likewise, the coins in decimal, and "true"
// or "false", separated by LF, without a final LF.
std::string content_policy_signed_text(const ContentPolicy& policy);

// GET /policy/content under the session's bearer token. Errors: the send
// failure "GET {url}", "fetching content policy: HTTP {status}: {body}", or
// the reader's errors above.
async::Task<ContentPolicy> fetch_content_policy(const account::ServiceSession& session);

// The pinned keyring as text: `built_in` in order, then the pieces of
// `extra_keys` (the variable's value; none when unset or not UTF-8) split at
// ",", trimmed of Unicode white space, empty pieces left out.
std::vector<std::string> pinned_policy_keyring(std::span<const std::string_view> built_in,
                                               std::optional<std::string_view> extra_keys);

// True when the signature verifies under at least one key of the keyring
// made from `built_in` and ZEMBRIC_POLICY_PUBKEY. Keys that do not decode are
// skipped; a signature that does not decode fails at once.
bool verify_content_policy_signature(const ContentPolicy& policy,
                                     std::span<const std::string_view> built_in);
// The same with the service's built-in keys.
bool verify_content_policy_signature(const ContentPolicy& policy);

// Off only for exactly "0", "false" or "FALSE"; on when unset, not UTF-8 or
// anything else.
bool content_policy_strict_mode(std::optional<std::string_view> value);
// The same for the current ZEMBRIC_POLICY_STRICT.
bool content_policy_strict_mode();

struct ContentPolicyVerdict {
  enum class Kind { allowed, blocked, soft_flagged };
  Kind kind = Kind::allowed;
  std::string term{};  // the matching entry as the policy holds it

  bool operator==(const ContentPolicyVerdict&) const = default;
};

// Lower-cases `text` (full Unicode mapping, final sigma included), then the
// first non-empty blocked term found anywhere in it, else the first
// soft-flagged one, else allowed. Terms are compared as they are.
ContentPolicyVerdict match_content_policy(const ContentPolicy& policy, std::string_view text);

// What the envelope builder does with the policy it holds (null when the
// fetch failed and no earlier copy is kept) for the text it sends, checked
// against the keyring of `built_in`. Throws util::Error with the refusal
// message; `warn` receives each warning line. Strict mode is read only when
// the policy is missing or unverified.
void screen_outgoing_text(const ContentPolicy* policy, std::string_view text,
                          std::span<const std::string_view> built_in,
                          const std::function<void(std::string_view)>& warn);

}  // namespace zembric::user
