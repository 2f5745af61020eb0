#pragma once
// Stand-in addresses and names of the service. The real service's address is
// not known to this code base yet: it replaces these values, and nothing else
// may spell them out.

#include <array>
#include <string_view>

namespace zembric::core {

// The service's HTTPS API base address (no path, no trailing slash); the
// default relay_url.
inline constexpr std::string_view kPlaceholderServiceBaseUrl = "https://api.zembric.example";

// The service's registered domain name (the API's host name without its
// leading label): the keychain service name under which the token store keeps
// its entries. Fixed, so a changed relay_url does not move stored tokens.
inline constexpr std::string_view kPlaceholderKeychainService = "zembric.example";

// The 14 ASCII bytes that open every device-enrolment proof message, fixed by
// the service's enrolment contract (domain separation: a signature made for
// enrolment can never pass for any other signed message). The service checks
// the proof with the same bytes, so the daemon and the local stand-in of the
// service both take them from here.
inline constexpr std::string_view kPlaceholderEnrolProofPrefix = "ZEMBRIC-ENROL1";
static_assert(kPlaceholderEnrolProofPrefix.size() == 14);

// The service's two Ed25519 content-policy signing keys, base64url of 32
// bytes, in the order they are tried. Placeholders: both are the all-zero
// key, which libsodium refuses as a verifying key, so until the real keys
// replace them no policy verifies under a built-in key and strict mode
// refuses to send (extra keys can still come from the environment).
inline constexpr std::array<std::string_view, 2> kPlaceholderPolicySigningKeys = {
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
};

// The 25 ASCII bytes of the first line of a signed content policy (domain
// separation), fixed by the service's signing contract.
inline constexpr std::string_view kPlaceholderPolicySignatureLabel = "ZEMBRIC-CONTENT-POLICY-V1";
static_assert(kPlaceholderPolicySignatureLabel.size() == 25);

}  // namespace zembric::core
