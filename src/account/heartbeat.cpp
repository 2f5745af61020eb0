#include "account/heartbeat.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "account/access_token.hpp"
#include "account/enrolment.hpp"
#include "account/model_clis.hpp"
#include "async/outcome.hpp"
#include "core/version.hpp"
#include "http/decode.hpp"
#include "ipc/server.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "log/logging.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::account {
namespace {

constexpr std::string_view kHeartbeatLog = "zembric_daemon::heartbeat";

async::Task<void> heartbeat_sleep(std::chrono::seconds wait) {
  auto executor = co_await async::asio::this_coro::executor;
  async::asio::steady_timer timer(executor, wait);
  co_await timer.async_wait(async::asio::use_awaitable);
}

std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ","));
}

std::string budget_text(const std::optional<std::uint64_t>& budget) {
  return budget ? std::to_string(*budget) : "none";
}

enum class BeatOutcome { accepted, evicted, retry };

}  // namespace

HeartbeatPublisher new_heartbeat_publisher(HeartbeatOptions options) {
  auto& served_models = options.served_models;
  if (served_models.empty()) served_models.emplace_back(kDefaultServedModel);
  std::vector<std::string> installed =
      options.seams.installed_clis ? *options.seams.installed_clis : detect_installed_model_clis();
  ZLOG_INFO(
      kHeartbeatLog,
      "heartbeat: detected installed model CLIs on PATH; advertising capacity only for served "
      "models whose CLI is present",
      {"installed", joined(installed)}, {"served", joined(served_models)});
  if (installed.empty()) {
    ZLOG_WARN(kHeartbeatLog,
              "heartbeat: NO model CLIs found on PATH — this machine cannot serve any tasks. "
              "Install Claude Code and/or the Gemini CLI (npm install -g @google/gemini-cli) and "
              "restart the daemon.");
  }
  std::uint64_t started_at_epoch_ms = 0;
  try {
    started_at_epoch_ms = unix_millis(util::now_utc());
  } catch (const util::Error&) {
  }
  return HeartbeatPublisher{
      .session = std::move(options.session),
      .installed_clis = std::move(installed),
      .instance_id = util::Uuid::v4().to_string(),
      .tos_version = std::move(options.tos_version),
      .plan_type = std::move(options.plan_type),
      .started = std::chrono::steady_clock::now(),
      .donor = std::move(options.donor),
      .served_models = std::make_shared<std::vector<std::string>>(std::move(served_models)),
      .capacity = std::move(options.capacity),
      .started_at_epoch_ms = started_at_epoch_ms,
      .max_concurrent = options.max_concurrent,
      .seams = std::move(options.seams)};
}

HeartbeatRequest build_heartbeat_request(const HeartbeatPublisher& publisher,
                                         std::uint8_t in_flight, std::uint64_t uptime_seconds,
                                         const std::vector<std::string>& served) {
  const auto skipped = served_models_without_installed_cli(served, publisher.installed_clis);
  if (!skipped.empty()) {
    ZLOG_DEBUG(kHeartbeatLog,
               "heartbeat: not advertising served models with no installed CLI on PATH",
               {"skipped", joined(skipped)}, {"installed", joined(publisher.installed_clis)});
  }
  HeartbeatRequest request;
  request.status = in_flight > 0 ? "WORKING" : "ONLINE";
  request.concurrentInUseTotal = in_flight;
  request.capacity = served_model_capacity_entries(
      served, publisher.installed_clis, *publisher.capacity, in_flight, publisher.max_concurrent);
  request.clientVersion = std::string(core::kDaemonVersion);
  request.uptimeSeconds = uptime_seconds;
  request.planType = publisher.plan_type;
  request.installedClis = publisher.installed_clis;
  request.instanceId = publisher.instance_id;
  request.instanceStartedAtEpochMs = publisher.started_at_epoch_ms;
  return request;
}

void apply_heartbeat_settings(HeartbeatPublisher& publisher,
                              const DonorSettingsSnapshot& settings) {
  if (settings.servedModels && !settings.servedModels->empty()) {
    const std::unique_lock lock(*publisher.served_mutex);
    if (*publisher.served_models != *settings.servedModels) {
      ZLOG_DEBUG(kHeartbeatLog, "heartbeat: applying web-selected served_models",
                 {"old", joined(*publisher.served_models)},
                 {"new", joined(*settings.servedModels)});
      *publisher.served_models = *settings.servedModels;
    }
  }
  std::optional<std::optional<std::uint64_t>> new_budget;
  publisher.donor->update_settings([&](ipc::DaemonSettings& current) {
    current.max_concurrent = clamp_max_concurrent(settings.maxConcurrentTotal);
    current.content_categories_excluded = settings.excludedCategories;
    if (settings.quietHoursStart)
      current.quiet_hours_start = std::to_string(*settings.quietHoursStart);
    if (settings.quietHoursEnd) current.quiet_hours_end = std::to_string(*settings.quietHoursEnd);
    const auto budget = daily_budget_or_none(settings.dailyTokenBudget);
    if (current.daily_token_budget != budget) {
      ZLOG_DEBUG(kHeartbeatLog, "heartbeat: applying updated daily_token_budget from relay",
                 {"old", budget_text(current.daily_token_budget)}, {"new", budget_text(budget)});
      current.daily_token_budget = budget;
      new_budget = budget;
    }
  });
  if (new_budget) set_daily_token_budget(*publisher.capacity, *new_budget);
}

namespace {

async::Task<BeatOutcome> beat(HeartbeatPublisher& publisher, std::chrono::seconds& delay) {
  std::string token;
  std::optional<std::string> token_failure;
  try {
    token = co_await publisher.session.access_token();
  } catch (const std::exception& error) {
    token_failure = util::error_chain_text(std::current_exception());
  }
  if (token_failure) {
    ZLOG_WARN(
        kHeartbeatLog,
        fmt::format("heartbeat: token resolution failed — skipping this beat, retrying in {}s",
                    kHeartbeatRetryDelay.count()),
        {"error", *token_failure});
    delay = kHeartbeatRetryDelay;
    co_return BeatOutcome::retry;
  }

  const auto now = util::now_utc();
  for (const auto& [family, tracker] : publisher.capacity->trackers)
    apply_capacity_resets(*tracker, now);
  const std::uint8_t in_flight = publisher.donor->tasks_in_flight();
  const auto uptime =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - publisher.started)
                                     .count());
  std::vector<std::string> served;
  {
    const std::shared_lock lock(*publisher.served_mutex);
    served = *publisher.served_models;
  }
  const std::string body =
      json::write_text(build_heartbeat_request(publisher, in_flight, uptime, served));
  // The beat and a re-enrolment it leads to carry the same token.
  const ServiceSession session = publisher.session.pinned(std::move(token));

  std::optional<std::string> failure;
  std::optional<HbResponse> answer;
  std::optional<std::string> stale_terms_body;
  try {
    const http::Response response = co_await session.send(http::Request{
        .method = http::Method::post, .path = std::string(kHeartbeatPath), .json_body = body});
    if (response.status == 400) {
      stale_terms_body = response.body;
    } else if (response.ok()) {
      try {
        answer = decode_heartbeat_answer(response.body);
      } catch (const std::exception& error) {
        failure = fmt::format("parsing heartbeat response: {}", error.what());
      }
    } else {
      failure =
          fmt::format("heartbeat rejected (HTTP {}): {}", response.status_text(), response.body);
    }
  } catch (const std::exception& error) {
    failure = fmt::format("sending heartbeat POST: {}", error.what());
  }

  if (failure) {
    ZLOG_WARN(kHeartbeatLog,
              fmt::format("heartbeat failed; retrying in {}s", kHeartbeatRetryDelay.count()),
              {"error", *failure});
    delay = kHeartbeatRetryDelay;
    co_return BeatOutcome::retry;
  }
  if (stale_terms_body) {
    ZLOG_WARN(kHeartbeatLog, "heartbeat rejected 400 — re-enrolling with current ToS",
              {"tos_version", publisher.tos_version}, {"response", *stale_terms_body});
    std::optional<std::string> enrol_failure;
    try {
      const auto enrolled = co_await enrol_donor_tos(session, publisher.tos_version);
      ZLOG_INFO(kHeartbeatLog, "re-enrolment after ToS stale succeeded",
                {"profile_id", enrolled.profileId.to_string()});
    } catch (const std::exception& error) {
      enrol_failure = error.what();
    }
    if (enrol_failure) {
      ZLOG_WARN(kHeartbeatLog, "re-enrolment after ToS stale failed; will retry on next beat",
                {"error", *enrol_failure});
    }
    delay = kHeartbeatRetryDelay;
    co_return BeatOutcome::retry;
  }

  if (answer->evicted.value_or(false)) {
    ZLOG_WARN(kHeartbeatLog,
              "heartbeat: this agent was claimed by another instance on a different machine — "
              "stopping. Zembric runs one agent on one machine at a time.",
              {"reason", answer->evictedReason.value_or("a newer instance took over")});
    co_return BeatOutcome::evicted;
  }
  delay = next_heartbeat_delay(answer->nextHeartbeatSeconds);
  ZLOG_INFO(kHeartbeatLog, "heartbeat accepted", {"profile_id", answer->profileId.to_string()},
            {"next_secs", static_cast<std::int64_t>(delay.count())});
  log::set_debug_logging(answer->debugLogging.value_or(false));
  if (answer->targetVersion) notify_newer_version(*answer->targetVersion);
  if (answer->settings) apply_heartbeat_settings(publisher, *answer->settings);
  co_return BeatOutcome::accepted;
}

}  // namespace

async::Task<void> run_heartbeat_loop(HeartbeatPublisher& publisher) {
  const auto sleep = publisher.seams.sleep
                         ? publisher.seams.sleep
                         : std::function<async::Task<void>(std::chrono::seconds)>(heartbeat_sleep);
  std::chrono::seconds delay{0};
  for (bool first = true;; first = false) {
    if (!first) co_await sleep(delay);
    if (co_await beat(publisher, delay) == BeatOutcome::evicted) co_return;
  }
}

async::Task<void> run_heartbeat_publisher(HeartbeatPublisher publisher, std::string socket_path,
                                          std::shared_ptr<const ipc::IpcHandler> handler) {
  using namespace boost::asio::experimental::awaitable_operators;
  // `||` waits for a branch that succeeds; captured, a failing branch ends
  // the wait too, so a pipe that cannot be served ends the publisher instead
  // of leaving it beating without one.
  const auto first =
      co_await (async::capture(ipc::serve_ipc(std::move(socket_path), std::move(handler))) ||
                async::capture(run_heartbeat_loop(publisher)));
  // Which branch ended is only known here, so the context is given here.
  const auto& outcome = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  if (outcome) co_return;
  throw util::Error(first.index() == 0 ? "IPC server exited" : "heartbeat publisher exited",
                    outcome.error());
}

}  // namespace zembric::account
