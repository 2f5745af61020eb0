#pragma once
// What the account subsystem sees of the donor daemon's shared state. The
// state itself (DonorState, in src/donor/) implements this; the heartbeat
// publisher, which sits below the donor mode, knows only this view. Both
// operations are short and never wait: the donor's relay loop and IPC
// handler share the same state.

#include <cstdint>
#include <functional>

#include "ipc/params.hpp"

namespace zembric::account {

class DonorStateView {
 public:
  virtual ~DonorStateView() = default;

  // The donor's running tasks now.
  virtual std::uint8_t tasks_in_flight() const = 0;
  // Runs `change` on the donor settings under their write lock.
  virtual void update_settings(const std::function<void(ipc::DaemonSettings&)>& change) = 0;
};

}  // namespace zembric::account
