#pragma once
// The runner task of one admitted assignment: runs it, then reports the
// outcome — the result to the requester (a sealed task_result frame when the
// delegation has a session key, else a REST submission to the service), a
// task_receipt with the usage, the capacity settlement, a console summary,
// and a provider usage limit found in the tool's failure report.
//
// Log lines carry ids, counts, statuses and errors, never the prompt or the
// answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/capacity.hpp"
#include "async/runtime.hpp"
#include "json/record.hpp"
#include "protocol/envelope_sealer.hpp"
#include "protocol/task_payloads.hpp"
#include "runner/task_outcome.hpp"
#include "runner/task_preparation.hpp"
#include "runner/task_state.hpp"
#include "util/time.hpp"

namespace zembric::runner {

// What the relay connection hands to the runner task; all of it is owned by
// the task for its whole life.
struct AssignedTask {
  protocol::TaskAssignment assignment;
  // The model and tool admission chose; the run uses them as they are.
  ModelSelection choice;
  std::string relay_url;
  std::string access_token;
  InFlightGuard in_flight;
  std::shared_ptr<FrameSink> relay_tx;
  std::shared_ptr<TaskStateStore> state;  // may be null
  // The tracker admission reserved `reserved_tokens` on: the settlement, and
  // a usage limit found in the tool's report, go to this one.
  std::shared_ptr<account::CapacityTracker> tracker;
  std::uint64_t reserved_tokens = 0;
  // The delegation's session key, as its sealer; null without a handshake.
  std::shared_ptr<const protocol::EnvelopeSealer> session;
};

// Runs the task from the opened envelope to the finished model run.
using TaskExecutor = std::function<async::Task<TaskRunOutcome>(const AssignedTask&)>;

struct ReportingOptions {
  // Limit of each result submission to the service.
  std::chrono::milliseconds submission_timeout = std::chrono::seconds(30);
  std::function<util::Timestamp()> clock = util::now_utc;
};

// The whole runner task. Never fails: every report step logs its own failure.
async::Task<void> run_assigned_task(AssignedTask task, TaskExecutor execute,
                                    ReportingOptions options = {});

async::Task<void> send_task_result_frame(FrameSink& relay_tx, const TaskRunOutcome& outcome,
                                         const protocol::EnvelopeSealer& session,
                                         const util::Uuid& task_id, util::Timestamp completed_at);
async::Task<void> send_task_receipt(FrameSink& relay_tx, const TaskRunOutcome& outcome,
                                    const util::Uuid& task_id, const util::Uuid& donor_id,
                                    util::Timestamp completed_at);

// PATCH {relay_url}/tasks/{id}/result with one retry after a 401 and a forced
// token refresh. Every failure is logged, none returned.
async::Task<void> submit_task_result_rest(util::Uuid task_id, std::string relay_url,
                                          std::string access_token, std::string result,
                                          bool success, std::chrono::milliseconds timeout);

struct TaskResultSubmission {
  std::string result;
  bool success = false;
};

constexpr auto describe_record(std::type_identity<TaskResultSubmission>) {
  using T = TaskResultSubmission;
  return json::record<T>("TaskResultSubmission", json::field("result", &T::result),
                         json::field("success", &T::success));
}

std::string serialize_task_result_submission(const TaskResultSubmission& submission);

// "999", "1.5k", "1000.0k", "2.5M".
std::string format_token_count(std::uint64_t count);

struct UsageLimit {
  bool reached = false;
  std::optional<util::Timestamp> reset_at;
};

// Reset times further away than this are taken as this far away: a tool's
// text must not shut a provider off for longer.
inline constexpr std::chrono::hours kMaxUsageLimitReset{24 * 7};

// Whether the text reports a usage limit, and the reset time it names (an
// RFC 3339 piece first, else a ten-digit Unix time), clamped to
// kMaxUsageLimitReset after `now`.
UsageLimit detect_usage_limit(std::string_view text, util::Timestamp now);

// Process-wide counts of tasks whose tool exited with 0, and their tokens.
std::uint64_t completed_task_count();
std::uint64_t served_token_count();

}  // namespace zembric::runner
