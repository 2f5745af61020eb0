#include "support/standin_wallet.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

namespace zembric::test {

struct StandinWallet::State {
  mutable std::mutex mutex;
  std::int64_t balance = 0;
  std::int64_t escrow = 0;
  std::vector<WalletLine> ledger;  // oldest first

  void add(std::int64_t amount, std::string type, std::string description) {
    ledger.push_back({amount, std::move(type), std::move(description)});
  }
};

StandinWallet::StandinWallet(ServiceStandin& service, std::int64_t opening_balance)
    : state_(std::make_shared<State>()) {
  top_up(opening_balance);
  auto state = state_;
  service.on("GET", "/wallet", [state](const StandinRequest& request) {
    if (!request.has_bearer()) return StandinResponse::text(401, "missing bearer token");
    std::scoped_lock lock(state->mutex);
    return StandinResponse::json(
        200,
        nlohmann::json{{"coinBalance", state->balance}, {"pendingEscrow", state->escrow}}.dump());
  });
  service.on("GET", "/wallet/ledger", [state](const StandinRequest& request) {
    if (!request.has_bearer()) return StandinResponse::text(401, "missing bearer token");
    std::scoped_lock lock(state->mutex);
    auto content = nlohmann::json::array();
    // Newest first, as the service pages its ledger.
    for (auto line = state->ledger.rbegin(); line != state->ledger.rend(); ++line) {
      content.push_back({{"amount", line->amount},
                         {"txType", line->tx_type},
                         {"description", line->description},
                         {"createdAt", "2026-12-14T09:00:00Z"}});
    }
    return StandinResponse::json(200, nlohmann::json{{"content", content}}.dump());
  });
}

std::int64_t StandinWallet::balance() const {
  std::scoped_lock lock(state_->mutex);
  return state_->balance;
}

std::int64_t StandinWallet::escrow() const {
  std::scoped_lock lock(state_->mutex);
  return state_->escrow;
}

std::vector<WalletLine> StandinWallet::ledger() const {
  std::scoped_lock lock(state_->mutex);
  return state_->ledger;
}

void StandinWallet::top_up(std::int64_t coins) {
  std::scoped_lock lock(state_->mutex);
  state_->balance += coins;
  state_->add(coins, "TOP_UP", "coins bought");
}

bool StandinWallet::hold(const std::string& what, std::int64_t coins) {
  std::scoped_lock lock(state_->mutex);
  if (state_->balance - state_->escrow < coins) return false;
  state_->escrow += coins;
  state_->add(-coins, "ESCROW_HOLD", what);
  return true;
}

void StandinWallet::settle(const std::string& what, std::int64_t held, std::int64_t charged) {
  charged = std::clamp<std::int64_t>(charged, 0, held);
  std::scoped_lock lock(state_->mutex);
  state_->escrow -= held;
  state_->balance -= charged;
  state_->add(held, "ESCROW_RELEASE", what);
  if (charged > 0) state_->add(-charged, "TASK_CHARGE", what);
}

}  // namespace zembric::test
