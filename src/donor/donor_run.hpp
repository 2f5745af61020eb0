#pragma once
// The donor daemon itself: its start-up in a fixed order (agent session
// folders wiped, token, device key, donor terms, donor settings, served
// models and banner, capacity registry, shared state), then the relay loop
// beside the heartbeat publisher, which also serves the donor pipe. The run
// ends when the publisher ends; the relay loop, its connections, frame tasks
// and task runners are owned by the run and stopped with it.

#include <functional>
#include <memory>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "core/daemon_config.hpp"
#include "donor/donor_state.hpp"
#include "donor/frame_handlers.hpp"
#include "donor/served_models.hpp"
#include "ipc/handler.hpp"
#include "runner/execute_task.hpp"
#include "runner/task_reporting.hpp"

namespace zembric::donor {

// The donor pipe's handler and the relay's frame handlers, made on the state.
// Agent mode and forwarding replace the defaults.
std::shared_ptr<const ipc::IpcHandler> make_donor_ipc_handler(std::shared_ptr<DonorState> state);
std::shared_ptr<DonorFrameHandlers> make_donor_frame_handlers(std::shared_ptr<DonorState> state);

struct DonorRunOptions {
  core::DaemonConfig config{};
  bool pick_model = false;
  bool model_given = false;
  std::function<std::shared_ptr<const ipc::IpcHandler>(std::shared_ptr<DonorState>)> ipc_handler =
      make_donor_ipc_handler;
  std::function<std::shared_ptr<DonorFrameHandlers>(std::shared_ptr<DonorState>)> frame_handlers =
      make_donor_frame_handlers;
  runner::TaskExecutor executor = runner::task_executor();
  ServedModelSeams served_model_seams = default_served_model_seams();
};

async::Task<void> run_donor_daemon(DonorRunOptions options);

}  // namespace zembric::donor
