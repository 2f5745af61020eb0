#include "daemon/mode_run.hpp"

#include <fmt/format.h>

#include <exception>

#include "log/log.hpp"
#include "util/error.hpp"

namespace zembric::daemon {
namespace {

constexpr std::string_view kLogTarget = "zembric_daemon";

void log_starting(core::DaemonMode mode, const core::DaemonConfig& config) {
  const std::string mode_text(core::to_string(mode));
  if (!log::enabled(log::Level::info, kLogTarget)) return;
  if (mode != core::DaemonMode::donor) {
    ZLOG_INFO(kLogTarget, "daemon starting", {"mode", mode_text}, {"relay", config.relay_url});
    return;
  }
  std::vector<log::Field> fields{
      {"mode", mode_text},
      {"relay", config.relay_url},
      {"model", config.donor_model},
      {"max_concurrent", static_cast<std::uint64_t>(config.max_concurrent_tasks)}};
  if (config.per_task_token_cap) fields.emplace_back("per_task_tokens", *config.per_task_token_cap);
  if (config.weekly_token_budget) fields.emplace_back("weekly_budget", *config.weekly_token_budget);
  log::emit(log::Level::info, kLogTarget, "daemon starting", fields);
}

}  // namespace

core::DaemonMode check_mode(const std::string& text) {
  try {
    return core::parse_daemon_mode(text);
  } catch (const util::Error&) {
    throw util::Error(
        fmt::format("unknown mode: {}", text),
        std::make_exception_ptr(util::Error(fmt::format("unknown daemon mode: {}", text))));
  }
}

void apply_mode_overrides(const Cli& cli, core::DaemonMode mode, core::DaemonConfig& config) {
  config.mode = mode;
  if (cli.access_token) config.access_token = cli.access_token;
  if (cli.model) config.donor_model = *cli.model;
  if (cli.max_concurrent) config.max_concurrent_tasks = *cli.max_concurrent;
  if (cli.per_task_tokens) config.per_task_token_cap = cli.per_task_tokens;
  if (cli.weekly_budget) config.weekly_token_budget = cli.weekly_budget;
}

async::Task<void> run_daemon_mode(Cli cli, core::DaemonConfig config) {
  const auto mode = check_mode(cli.mode);
  apply_mode_overrides(cli, mode, config);
  log_starting(mode, config);
  throw util::Error(fmt::format("the `{}` daemon mode is not available in this build yet",
                                core::to_string(mode)));
  co_return;
}

}  // namespace zembric::daemon
