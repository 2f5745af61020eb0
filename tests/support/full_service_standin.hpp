#pragma once
// Every stand-in endpoint of the service on one host, wired as the service
// is: each device-grant login starts a token family that its refreshes
// continue (a token the login issued refreshes and opens the relay), a donor
// is known by the family of its token, the
// delegation flow settles in the wallet, and the content policy is signed
// with the stand-in's own key; the allowlist and catalog pushes are kept. The `zembric-standin`
// program serves this; tests that run a daemon through a whole flow use it too.

#include <cstdint>

#include "core/session_crypto.hpp"
#include "support/account_standin.hpp"
#include "support/context_standin.hpp"
#include "support/device_grant_standin.hpp"
#include "support/platform_standin.hpp"
#include "support/policy_standin.hpp"
#include "support/service_standin.hpp"
#include "support/standin_delegations.hpp"
#include "support/standin_wallet.hpp"

namespace zembric::test {

struct FullServiceStandin {
  explicit FullServiceStandin(std::int64_t opening_balance = 135);

  // Serves the escrow key and the user's key-vault key, whose private halves
  // a test keeps to open what the daemon sealed to them.
  void serve_user_keys(const core::X25519KeyPair& escrow, const core::X25519KeyPair& vault);

  ServiceStandin service;
  AccountStandin account{service};
  PlatformStandin platform{service};
  DeviceGrantStandin grant{service};
  StandinWallet wallet;
  DelegationStandin delegations;
  PolicyStandin policy{service};
  ContextStandin context{service};
};

}  // namespace zembric::test
