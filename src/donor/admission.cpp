#include "donor/admission.hpp"

#include <fmt/format.h>

#include "async/outcome.hpp"
#include "donor/log_target.hpp"
#include "log/log.hpp"
#include "protocol/frame.hpp"
#include "util/error.hpp"

namespace zembric::donor {

std::uint64_t admission_reserve(const core::DaemonConfig& config) {
  return config.per_task_token_cap.value_or(kDefaultTaskReserve);
}

async::Task<void> send_task_rejected(const relay::RelaySender& sender, const util::Uuid& task_id,
                                     const util::Uuid& agent_id, std::string_view reason) {
  auto sent = co_await async::capture(relay::send_frame_to_relay(
      sender, protocol::Frame(protocol::TaskRejection{
                  .task_id = task_id, .agent_id = agent_id, .reason = std::string(reason)})));
  if (!sent) {
    ZLOG_WARN(kDonorLogTarget, "failed to send TaskRejected", {"task_id", task_id.to_string()},
              {"error", util::outermost_message(sent.error())});
  }
}

async::Task<void> admit_task_assignment(protocol::TaskAssignment assignment,
                                        const AdmissionContext& context) {
  const auto& config = *context.config;
  const auto task_id = assignment.task_id;
  const auto agent_id = assignment.agent_id;

  const std::uint8_t running = context.state->in_flight->load();
  if (running >= config.max_concurrent_tasks) {
    ZLOG_WARN(kDonorLogTarget, fmt::format("rejecting task: at max concurrency ({})", running),
              {"task_id", task_id.to_string()});
    co_await send_task_rejected(context.sender, task_id, agent_id, protocol::kRejectMaxConcurrency);
    co_return;
  }

  auto choice = runner::select_model(assignment, config.donor_model);
  auto tracker = account::capacity_tracker_for_model(*context.capacity, choice.model);
  const std::uint64_t reserve = admission_reserve(config);
  if (!account::try_reserve_capacity(*tracker, reserve)) {
    ZLOG_WARN(kDonorLogTarget, "rejecting task: insufficient token capacity",
              {"task_id", task_id.to_string()},
              {"remaining", account::capacity_available_tokens(*tracker)}, {"reserve", reserve});
    co_await send_task_rejected(context.sender, task_id, agent_id,
                                protocol::kRejectInsufficientCapacity);
    co_return;
  }

  // From here the slot is the runner's: the guard gives it back however the
  // task (or this admission, if it is dropped while waiting to send) ends.
  context.state->in_flight->fetch_add(1);
  runner::InFlightGuard slot(context.state->in_flight);
  ZLOG_INFO(kDonorLogTarget, "accepted task assignment", {"task_id", task_id.to_string()},
            {"agent_id", agent_id.to_string()}, {"model", choice.model}, {"reserve", reserve});
  if (context.state->paused()) {
    ZLOG_INFO(kDonorLogTarget, "donor is paused, but pausing does not stop admission",
              {"task_id", task_id.to_string()});
  }

  auto accepted = co_await async::capture(relay::send_frame_to_relay(
      context.sender,
      protocol::Frame(protocol::TaskAck{.task_id = task_id, .agent_id = agent_id})));
  if (!accepted) {
    ZLOG_WARN(kDonorLogTarget, "failed to send TaskAccepted", {"task_id", task_id.to_string()},
              {"error", util::outermost_message(accepted.error())});
  }

  runner::AssignedTask task{
      .assignment = std::move(assignment),
      .choice = std::move(choice),
      .relay_url = config.relay_url,
      .access_token = context.access_token,
      .in_flight = std::move(slot),
      .relay_tx = std::make_shared<runner::RelayFrameSink>(
          context.state->current_relay, async::steady_clock(), context.report_reconnect_wait),
      .state = context.state,
      .tracker = std::move(tracker),
      .reserved_tokens = reserve,
      .session = context.state->claim_session_key(task_id)};
  context.runners.spawn(runner::run_assigned_task(std::move(task), context.executor));
}

}  // namespace zembric::donor
