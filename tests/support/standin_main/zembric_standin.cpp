// The local stand-in of the service as a program, for the demo and for trying
// the daemon by hand: the REST endpoints the daemon calls so far, answering as
// the service does, with a device-grant login that is approved at once, and
// the relay on the same host ("/ws/user", "/ws/donor"). Prints its base URL on the first line of standard output, then serves until
// SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>

#include "support/account_standin.hpp"
#include "support/device_grant_standin.hpp"
#include "support/platform_standin.hpp"
#include "support/service_standin.hpp"

int main() {
  using namespace zembric::test;

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ServiceStandin service;
  AccountStandin account(service);
  PlatformStandin platform(service);
  DeviceGrantStandin grant(service);
  grant.set_authorize_answer(StandinResponse::json(
      200, DeviceGrantStandin::authorize_body(/*interval=*/1, /*expires_in=*/600)));
  // The user "approves" in the browser while the daemon waits for one poll.
  grant.script({DeviceGrantStandin::pending(), DeviceGrantStandin::success()});
  account.set_wallet(R"({"coinBalance":120,"pendingEscrow":15})");
  account.set_ledger(
      R"({"content":[{"amount":-15,"txType":"ESCROW_HOLD","description":"delegation to a donor","createdAt":"2026-12-14T09:00:00Z"},)"
      R"({"amount":135,"txType":"TOP_UP","createdAt":"2026-12-13T18:30:00Z"}]})");

  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
