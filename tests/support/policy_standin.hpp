#pragma once
// The service's content policy on a ServiceStandin: GET /policy/content
// answers the policy signed with a key pair made for this stand-in, as the
// service signs its own. Daemons trust that key when it is named in
// ZEMBRIC_POLICY_PUBKEY (public_key_b64()). Thread-safe.

#include <memory>
#include <string>
#include <vector>

#include "support/service_standin.hpp"

namespace zembric::test {

class PolicyStandin {
 public:
  // Registers the endpoint on `service`, which must outlive this. The policy
  // starts with no terms.
  explicit PolicyStandin(ServiceStandin& service);

  // base64url of the signing key's public half.
  std::string public_key_b64() const;
  // Replaces the terms; the answer is signed afresh.
  void set_terms(std::vector<std::string> blocked, std::vector<std::string> soft_flagged);
  // The answer as the service would sign it, for a test to alter.
  std::string signed_policy_json() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zembric::test
