#pragma once
// Every stand-in endpoint of the service on one host, wired as the service
// is: the device-grant login, its refreshes and the relay share one token
// family (a token the login issued refreshes and opens the relay), the
// delegation flow settles in the wallet, and the content policy is signed
// with the stand-in's own key. The `zembric-standin` program serves this;
// tests that run a daemon through a whole flow use it too.

#include <cstdint>

#include "support/account_standin.hpp"
#include "support/device_grant_standin.hpp"
#include "support/platform_standin.hpp"
#include "support/policy_standin.hpp"
#include "support/service_standin.hpp"
#include "support/standin_delegations.hpp"
#include "support/standin_wallet.hpp"

namespace zembric::test {

struct FullServiceStandin {
  explicit FullServiceStandin(std::int64_t opening_balance = 135);

  ServiceStandin service;
  AccountStandin account{service};
  PlatformStandin platform{service};
  DeviceGrantStandin grant{service};
  StandinWallet wallet;
  DelegationStandin delegations;
  PolicyStandin policy{service};
};

}  // namespace zembric::test
