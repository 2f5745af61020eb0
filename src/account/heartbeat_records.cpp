#include "account/heartbeat_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zembric::account {
namespace {

constexpr std::string_view kHeartbeatRecordsLog = "zembric_daemon::heartbeat";

bool installed(const std::vector<std::string>& names, std::string_view model) {
  const auto family = model_cli_family(model);
  return std::find(names.begin(), names.end(), family) != names.end();
}

}  // namespace

HbResponse decode_heartbeat_answer(std::string_view body) {
  HbResponse answer = json::read_text<HbResponse>(body);
  const auto raw = nlohmann::json::parse(body, nullptr, false);
  for (const char* key : {"evicted", "debugLogging"}) {
    if (raw.is_object() && raw.contains(key) && raw.at(key).is_null()) {
      throw util::Error(fmt::format("{} must be a boolean, not null", key));
    }
  }
  return answer;
}

std::chrono::seconds next_heartbeat_delay(std::uint64_t next_heartbeat_seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  const auto seconds = std::min(next_heartbeat_seconds, kMax);
  return std::max(std::chrono::seconds(static_cast<std::int64_t>(seconds)), kMinHeartbeatDelay);
}

std::string_view model_cli_family(std::string_view model) {
  return model.starts_with("gemini") ? kGeminiFamily : kClaudeFamily;
}

std::vector<std::string> served_models_without_installed_cli(
    const std::vector<std::string>& served, const std::vector<std::string>& installed_names) {
  std::vector<std::string> missing;
  for (const auto& model : served) {
    if (!installed(installed_names, model)) missing.push_back(model);
  }
  return missing;
}

std::vector<CapacityEntry> served_model_capacity_entries(
    const std::vector<std::string>& served, const std::vector<std::string>& installed_names,
    const CapacityRegistry& registry, std::uint8_t in_flight, std::uint8_t max_concurrent) {
  std::vector<CapacityEntry> entries;
  for (const auto& model : served) {
    if (!installed(installed_names, model)) continue;
    const auto tracker = capacity_tracker_for_model(registry, model);
    CapacityEntry entry;
    entry.model = model;
    entry.remainingTokens = capacity_available_tokens(*tracker);
    entry.usedTokens = capacity_used_tokens(*tracker);
    entry.budgetTokens = capacity_budget_tokens(*tracker);
    entry.dailyLimitTokens = capacity_daily_budget(*tracker).value_or(0);
    entry.dailyUsedTokens = capacity_daily_used(*tracker);
    entry.concurrentInUse = entries.empty() ? in_flight : 0;
    entry.maxConcurrent = max_concurrent;
    entry.resetWindow = capacity_reset_window(*tracker);
    if (const auto at = capacity_reset_at(*tracker)) entry.nextResetAt = util::format_rfc3339(*at);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::uint64_t parse_version_component(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

VersionTriple parse_version_triple(std::string_view text) {
  text = util::trim_ascii(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    parts[i] = parse_version_component(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

bool is_newer_version(std::string_view target) {
  return parse_version_triple(core::kDaemonVersion) < parse_version_triple(target);
}

void notify_newer_version(std::string_view target) {
  static std::atomic<bool> notified{false};
  if (!is_newer_version(target)) return;
  if (notified.exchange(true)) return;
  ZLOG_WARN(kHeartbeatRecordsLog,
            fmt::format("a newer Zembric version is available - update with: npm i -g zembric@{}",
                        target),
            {"current", core::kDaemonVersion}, {"target", target});
}

}  // namespace zembric::account
