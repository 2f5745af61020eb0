#include "runner/task_reporting.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "account/service_session.hpp"
#include "console/console_style.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "runner/log_target.hpp"
#include "runner/task_preparation.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::runner {

namespace {

std::atomic<std::uint64_t> g_completed_tasks{0};
std::atomic<std::uint64_t> g_served_tokens{0};

std::string error_text(const std::exception_ptr& error) {
  return util::error_chain_text(error);
}

bool is_split_char(std::string_view text, std::size_t i, std::size_t& width) {
  const auto c = static_cast<unsigned char>(text[i]);
  width = 1;
  if (c == ',' || c == '|' || c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // Non-breaking and other Unicode spaces that tools put between words.
  for (std::string_view wide : {"\u00a0", "\u2009", "\u202f", "\u3000", "\u2028", "\u2029"}) {
    if (text.substr(i).starts_with(wide)) {
      width = wide.size();
      return true;
    }
  }
  return false;
}

std::optional<util::Timestamp> find_rfc3339(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size();) {
    std::size_t width = 1;
    if (i == text.size() || is_split_char(text, i, width)) {
      if (i > start) {
        try {
          return util::parse_rfc3339(text.substr(start, i - start));
        } catch (const std::exception&) {
        }
      }
      start = i + width;
    }
    i += width;
  }
  return std::nullopt;
}

std::optional<util::Timestamp> find_unix_seconds(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end - i == 10) {
      const auto seconds = std::stoll(std::string(text.substr(i, 10)));
      return util::Timestamp(std::chrono::seconds(seconds));
    }
    i = end;
  }
  return std::nullopt;
}

void print_console_summary(const TaskRunOutcome& outcome) {
  if (outcome.exit_code != 0) {
    fmt::print(stderr, "{}\n",
               console::paint_styled(
                   "task ended with an error on the model CLI (failed work is not billed)",
                   console::MUTED_SLATE, false));
    return;
  }
  const std::uint64_t tokens = outcome.prompt_tokens + outcome.completion_tokens;
  const std::uint64_t tasks = g_completed_tasks.fetch_add(1) + 1;
  const std::uint64_t served = g_served_tokens.fetch_add(tokens) + tokens;
  const auto detail =
      fmt::format("{} tokens in {:.1f}s (this run: {} task{}, {} tokens served)",
                  format_token_count(tokens), static_cast<double>(outcome.duration_ms) / 1000.0,
                  tasks, tasks >= 2 ? "s" : "", format_token_count(served));
  fmt::print(stderr, "{} {}\n",
             console::paint_styled("task complete:", console::ACCENT_TEAL, false),
             console::paint_styled(detail, console::MUTED_SLATE, false));
}

void mark_limit(account::CapacityTracker& tracker, const UsageLimit& limit,
                std::string_view message, const util::Uuid& task_id, std::string_view model) {
  ZLOG_WARN(kRunnerLogTarget, message, {"task_id", task_id.to_string()}, {"model", model},
            {"reset", limit.reset_at ? util::format_rfc3339(*limit.reset_at) : std::string()});
  account::mark_capacity_exhausted(tracker);
  // No reset time named clears one reported earlier.
  tracker.locked([&](account::PersistedState& state) { state.reported_reset_at = limit.reset_at; });
  tracker.persist();
}

}  // namespace

std::uint64_t completed_task_count() {
  return g_completed_tasks.load();
}
std::uint64_t served_token_count() {
  return g_served_tokens.load();
}

std::string format_token_count(std::uint64_t count) {
  if (count < 1000) return std::to_string(count);
  if (count < 1000000) return fmt::format("{:.1f}k", static_cast<double>(count) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(count) / 1000000.0);
}

std::string serialize_task_result_submission(const TaskResultSubmission& submission) {
  return json::write_text(submission);
}

UsageLimit detect_usage_limit(std::string_view text, util::Timestamp now) {
  const auto lower = util::ascii_lower(text);
  const auto has = [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  const bool reached = has("usage limit") || has("rate limit") || has("5-hour limit") ||
                       has("5 hour limit") || has("limit will reset") ||
                       (has("limit reached") && has("reset"));
  if (!reached) return {};
  UsageLimit limit{.reached = true, .reset_at = find_rfc3339(text)};
  if (!limit.reset_at) limit.reset_at = find_unix_seconds(text);
  if (limit.reset_at && *limit.reset_at > now + kMaxUsageLimitReset) {
    limit.reset_at = now + kMaxUsageLimitReset;
  }
  return limit;
}

async::Task<void> send_task_result_frame(FrameSink& relay_tx, const TaskRunOutcome& outcome,
                                         const protocol::EnvelopeSealer& session,
                                         const util::Uuid& task_id, util::Timestamp completed_at) {
  protocol::TaskResultPayload payload{
      .delegation_id = task_id,
      .task_id = task_id,
      .encrypted_envelope = util::encode_base64url(session.seal(util::bytes_of(outcome.output))),
      .exit_code = outcome.exit_code,
      .prompt_tokens = outcome.prompt_tokens,
      .completion_tokens = outcome.completion_tokens,
      .thinking_tokens = outcome.thinking_tokens,
      .duration_ms = outcome.duration_ms,
      .active_ms = outcome.active_ms,
      .completed_at = completed_at,
  };
  try {
    co_await relay_tx.deliver(protocol::Frame(std::move(payload)));
  } catch (const std::exception&) {
    ZLOG_WARN(kRunnerLogTarget, "failed to send Frame::TaskResult",
              {"task_id", task_id.to_string()}, {"error", error_text(std::current_exception())});
  }
}

async::Task<void> send_task_receipt(FrameSink& relay_tx, const TaskRunOutcome& outcome,
                                    const util::Uuid& task_id, const util::Uuid& donor_id,
                                    util::Timestamp completed_at) {
  protocol::TaskReceipt receipt{
      .task_id = task_id,
      .donor_id = donor_id,
      .exit_code = outcome.exit_code,
      .prompt_tokens = outcome.prompt_tokens,
      .completion_tokens = outcome.completion_tokens,
      .thinking_tokens = outcome.thinking_tokens,
      .duration_ms = outcome.duration_ms,
      .active_ms = outcome.active_ms,
      .completed_at = completed_at,
      .tool_durations_ms = outcome.tool_durations_ms,
  };
  try {
    co_await relay_tx.deliver(protocol::Frame(std::move(receipt)));
  } catch (const std::exception&) {
    ZLOG_WARN(kRunnerLogTarget,
              "failed to send TaskReceipt on donor channel \u2014 REST submission is authoritative",
              {"task_id", task_id.to_string()}, {"error", error_text(std::current_exception())});
  }
}

async::Task<void> submit_task_result_rest(util::Uuid task_id, std::string relay_url,
                                          std::string access_token, std::string result,
                                          bool success, std::chrono::milliseconds timeout) {
  const std::string id = task_id.to_string();
  const account::ServiceSession session(
      relay_url, account::held_then_refreshed(std::move(access_token), relay_url),
      {.client = {.timeout = timeout}});
  // How far the session's retry after a 401 got: the log says where the
  // submission stopped.
  std::optional<account::RetryStep> step;
  const auto observe = [&step, &id](account::RetryStep next) {
    if (next == account::RetryStep::refreshing) {
      ZLOG_INFO(kRunnerLogTarget, "task result got 401; refreshing access token + retrying once",
                {"task_id", id});
    }
    step = next;
  };
  http::Response response;
  try {
    response = co_await session.send(
        http::Request{.method = http::Method::patch,
                      .path = fmt::format("/tasks/{}/result", id),
                      .json_body = serialize_task_result_submission({std::move(result), success})},
        {}, account::Unauthorized::refresh_once, observe);
  } catch (const std::exception&) {
    const auto error = error_text(std::current_exception());
    if (!step) {
      ZLOG_WARN(kRunnerLogTarget, "failed to submit task result \u2014 task may time out",
                {"task_id", id}, {"error", error});
    } else if (*step == account::RetryStep::refreshing) {
      ZLOG_WARN(kRunnerLogTarget,
                "access-token refresh failed after 401 \u2014 leaving task in ASSIGNED state",
                {"task_id", id}, {"error", error});
    } else {
      ZLOG_WARN(kRunnerLogTarget,
                "failed to submit task result after refresh \u2014 task may time out",
                {"task_id", id}, {"error", error});
    }
    co_return;
  }
  if (response.ok()) {
    ZLOG_INFO(kRunnerLogTarget,
              step ? "task result submitted after token refresh" : "task result submitted",
              {"task_id", id});
  } else if (!step) {
    ZLOG_WARN(kRunnerLogTarget,
              "task result rejected by relay \u2014 leaving task in ASSIGNED state",
              {"task_id", id}, {"status", response.status});
  } else {
    ZLOG_WARN(kRunnerLogTarget,
              "task result rejected by relay even after refresh \u2014 leaving task in ASSIGNED "
              "state",
              {"task_id", id}, {"status", response.status});
  }
}

async::Task<void> run_assigned_task(AssignedTask task, TaskExecutor execute,
                                    ReportingOptions options) {
  const auto& assignment = task.assignment;
  const std::string& model = task.choice.model;
  const auto& tracker = task.tracker;
  const bool encrypted = task.session != nullptr;
  const std::string task_id = assignment.task_id.to_string();

  std::optional<TaskRunOutcome> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await execute(task);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }

  TaskRunOutcome report;
  if (outcome) {
    report = std::move(*outcome);
    ZLOG_INFO(kRunnerLogTarget, "task executed", {"task_id", task_id},
              {"agent_id", assignment.agent_id.to_string()}, {"encrypted", encrypted},
              {"duration_ms", report.duration_ms}, {"prompt_tokens", report.prompt_tokens},
              {"completion_tokens", report.completion_tokens});
  } else {
    const auto message = util::outermost_message(failure);
    ZLOG_WARN(kRunnerLogTarget, "task execution failed", {"task_id", task_id},
              {"agent_id", assignment.agent_id.to_string()}, {"encrypted", encrypted},
              {"error", error_text(failure)});
    report.output = fmt::format("Task execution failed: {}", message);
    report.exit_code = -1;
    report.error_report = message;
  }

  if (task.session) {
    co_await send_task_result_frame(*task.relay_tx, report, *task.session, assignment.task_id,
                                    options.clock());
  } else {
    co_await submit_task_result_rest(assignment.task_id, task.relay_url, task.access_token,
                                     report.output, report.exit_code == 0,
                                     options.submission_timeout);
  }
  co_await send_task_receipt(*task.relay_tx, report, assignment.task_id, assignment.agent_id,
                             options.clock());
  account::settle_capacity_reservation(
      *tracker, task.reserved_tokens,
      outcome ? report.prompt_tokens + report.completion_tokens : 0);
  if (outcome) print_console_summary(report);

  if (report.exit_code != 0) {
    const auto limit = detect_usage_limit(report.error_report, options.clock());
    if (limit.reached) {
      mark_limit(*tracker, limit,
                 outcome ? "LLM usage limit reached \u2014 marking provider exhausted until reset"
                         : "LLM usage limit reached (execute error) \u2014 marking provider "
                           "exhausted",
                 assignment.task_id, model);
    }
  }
}

}  // namespace zembric::runner
