#include "user/minimal_ipc_handler.hpp"

#include "util/error.hpp"

namespace zembric::user {

async::Task<ipc::IdleState> MinimalUserIpcHandler::idle_state() const {
  const auto active = state_->active_delegations.load();
  if (active > 0)
    co_return ipc::IdleState{.active_delegations = active, .idle_since_secs = std::nullopt};
  const auto since = state_->last_activity();
  co_return ipc::IdleState{.active_delegations = 0,
                           .idle_since_secs = ipc::whole_seconds_since(since, state_->now())};
}

async::Task<void> MinimalUserIpcHandler::shutdown() const {
  if (!state_->shutdown.fire()) throw util::Error("shutdown already requested");
  co_return;
}

}  // namespace zembric::user
