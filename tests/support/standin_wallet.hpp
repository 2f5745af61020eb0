#pragma once
// The user's coin wallet at the service, for the stand-in's delegation flow:
// a submission holds coins in escrow, the end of the delegation charges what
// it cost and gives the rest back, and every movement is a ledger line. It
// answers GET /wallet and GET /wallet/ledger (registered after the account
// stand-in's scripted answers, so it wins over them).
//
// Thread-safe: the REST handlers and the relay half use it at once. Copies
// share one wallet.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/service_standin.hpp"

namespace zembric::test {

struct WalletLine {
  std::int64_t amount = 0;
  std::string tx_type;  // TOP_UP, ESCROW_HOLD, ESCROW_RELEASE, TASK_CHARGE
  std::string description;
};

class StandinWallet {
 public:
  // Registers the two endpoints on `service`, which must outlive this.
  StandinWallet(ServiceStandin& service, std::int64_t opening_balance);

  std::int64_t balance() const;  // coins owned, escrow included
  std::int64_t escrow() const;   // coins held for delegations in flight
  std::vector<WalletLine> ledger() const;

  void top_up(std::int64_t coins);
  // Holds `coins` for `what`; false (and nothing held) when the balance not
  // already held is smaller.
  bool hold(const std::string& what, std::int64_t coins);
  // Ends a hold: `charged` (at most the hold) leaves the wallet, the rest is
  // released.
  void settle(const std::string& what, std::int64_t held, std::int64_t charged);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zembric::test
