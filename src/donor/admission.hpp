#pragma once
// Task admission: for each task_assignment the relay connection reads, the
// donor checks its concurrency limit (the configuration's, not the live
// settings), decides once which model and tool run the task, reserves token
// capacity with that model family's tracker, answers task_rejected or
// task_accepted, and starts the task runner for an accepted task with that
// choice and that tracker, so the run and the settlement cannot differ from
// what was reserved. It runs inside the frame loop, one assignment
// at a time, so two assignments never race for the last slot.
//
// Pausing does not stop admission, and neither do quiet hours or excluded
// categories: admission reads none of them. Status says so for a paused
// donor (DonorState::status).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/capacity.hpp"
#include "async/runtime.hpp"
#include "async/task_group.hpp"
#include "core/daemon_config.hpp"
#include "donor/donor_state.hpp"
#include "protocol/task_payloads.hpp"
#include "relay/relay_client.hpp"
#include "runner/relay_frame_sink.hpp"
#include "runner/task_reporting.hpp"

namespace zembric::donor {

// Tokens reserved for a task when no per-task cap is configured.
inline constexpr std::uint64_t kDefaultTaskReserve = 10000;

struct AdmissionContext {
  const core::DaemonConfig* config = nullptr;
  std::shared_ptr<DonorState> state{};
  std::shared_ptr<account::CapacityRegistry> capacity{};
  std::string access_token{};
  relay::RelaySender sender{};
  // Starts the runner tasks in the donor run's group; they outlive the
  // connection that admitted them.
  async::TaskSpawner runners{};
  runner::TaskExecutor executor{};
  // How long a runner's result and receipt wait for the relay to come back.
  std::chrono::milliseconds report_reconnect_wait = runner::kReportReconnectWait;
};

// The tokens reserved for one task.
std::uint64_t admission_reserve(const core::DaemonConfig& config);

async::Task<void> admit_task_assignment(protocol::TaskAssignment assignment,
                                        const AdmissionContext& context);

// Puts a task_rejected frame on the channel; a closed channel is logged
// ("failed to send TaskRejected") and not passed on.
async::Task<void> send_task_rejected(const relay::RelaySender& sender, const util::Uuid& task_id,
                                     const util::Uuid& agent_id, std::string_view reason);

}  // namespace zembric::donor
