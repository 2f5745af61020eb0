#pragma once
// The user pipe's handler until the full user IPC service lands: the fixed
// answers of a daemon without settings, plus the two operations the run loop
// needs from its clients, "idle_state" and "shutdown".

#include <memory>

#include "ipc/basic_handler.hpp"
#include "user/user_daemon_state.hpp"

namespace zembric::user {

class MinimalUserIpcHandler : public ipc::BasicIpcHandler {
 public:
  MinimalUserIpcHandler(std::string version, Clock::time_point started_at,
                        std::shared_ptr<UserDaemonState> state)
      : BasicIpcHandler(std::move(version), started_at), state_(std::move(state)) {}

  async::Task<ipc::IdleState> idle_state() const override;
  // Fires the shutdown signal once; later calls fail with "shutdown already
  // requested".
  async::Task<void> shutdown() const override;

 private:
  std::shared_ptr<UserDaemonState> state_;
};

}  // namespace zembric::user
