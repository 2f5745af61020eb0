#pragma once
// The donor heartbeat's records and the decisions that need no network: the
// request body with its capacity entries, the service's answer, the next
// delay, which served models can be advertised, and the newer-version notice.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "account/capacity.hpp"
#include "account/donor_settings.hpp"
#include "json/record.hpp"
#include "util/uuid.hpp"

namespace zembric::account {

inline constexpr std::string_view kHeartbeatPath = "/api/donor/heartbeat";
inline constexpr std::string_view kDefaultServedModel = "claude-sonnet-4-6";
inline constexpr std::chrono::seconds kHeartbeatRetryDelay{60};
inline constexpr std::chrono::seconds kMinHeartbeatDelay{10};

struct CapacityEntry {
  std::string model;
  std::uint64_t remainingTokens = 0;
  std::uint64_t usedTokens = 0;
  std::uint64_t budgetTokens = 0;
  std::uint64_t dailyLimitTokens = 0;
  std::uint64_t dailyUsedTokens = 0;
  std::uint8_t concurrentInUse = 0;
  std::uint8_t maxConcurrent = 0;
  std::string resetWindow;
  std::optional<std::string> nextResetAt;
};

constexpr auto describe_record(std::type_identity<CapacityEntry>) {
  using R = CapacityEntry;
  return json::record<R>(
      "CapacityEntry", json::field("model", &R::model),
      json::field("remainingTokens", &R::remainingTokens),
      json::field("usedTokens", &R::usedTokens), json::field("budgetTokens", &R::budgetTokens),
      json::field("dailyLimitTokens", &R::dailyLimitTokens),
      json::field("dailyUsedTokens", &R::dailyUsedTokens),
      json::field("concurrentInUse", &R::concurrentInUse),
      json::field("maxConcurrent", &R::maxConcurrent), json::field("resetWindow", &R::resetWindow),
      json::field("nextResetAt", &R::nextResetAt).skip_if_none());
}

struct HeartbeatRequest {
  std::string status;
  std::uint8_t concurrentInUseTotal = 0;
  std::vector<CapacityEntry> capacity;
  std::string clientVersion;
  std::uint64_t uptimeSeconds = 0;
  std::optional<std::string> planType;
  std::vector<std::string> installedClis;
  std::string instanceId;
  std::uint64_t instanceStartedAtEpochMs = 0;
};

constexpr auto describe_record(std::type_identity<HeartbeatRequest>) {
  using R = HeartbeatRequest;
  return json::record<R>(
      "HeartbeatRequest", json::field("status", &R::status),
      json::field("concurrentInUseTotal", &R::concurrentInUseTotal),
      json::field("capacity", &R::capacity), json::field("clientVersion", &R::clientVersion),
      json::field("uptimeSeconds", &R::uptimeSeconds),
      json::field("planType", &R::planType).skip_if_none(),
      json::field("installedClis", &R::installedClis), json::field("instanceId", &R::instanceId),
      json::field("instanceStartedAtEpochMs", &R::instanceStartedAtEpochMs));
}

struct HbResponse {
  util::Uuid profileId;
  std::string lastHeartbeatAt;
  std::uint32_t snapshotsRecorded = 0;
  std::uint64_t nextHeartbeatSeconds = 0;
  std::optional<DonorSettingsSnapshot> settings;
  std::optional<bool> evicted;
  std::optional<std::string> evictedReason;
  std::optional<bool> debugLogging;
  std::optional<std::string> targetVersion;
};

constexpr auto describe_record(std::type_identity<HbResponse>) {
  using R = HbResponse;
  return json::record<R>("HbResponse", json::field("profileId", &R::profileId),
                         json::field("lastHeartbeatAt", &R::lastHeartbeatAt),
                         json::field("snapshotsRecorded", &R::snapshotsRecorded),
                         json::field("nextHeartbeatSeconds", &R::nextHeartbeatSeconds),
                         json::field("settings", &R::settings).skip_if_none(),
                         json::field("evicted", &R::evicted).skip_if_none(),
                         json::field("evictedReason", &R::evictedReason).skip_if_none(),
                         json::field("debugLogging", &R::debugLogging).skip_if_none(),
                         json::field("targetVersion", &R::targetVersion).skip_if_none());
}

// The answer read strictly: besides the record's own rules, `evicted` and
// `debugLogging` may be absent but never null.
HbResponse decode_heartbeat_answer(std::string_view body);

// The delay after an accepted beat: at least 10 s.
std::chrono::seconds next_heartbeat_delay(std::uint64_t next_heartbeat_seconds);

// "gemini" for ids starting with "gemini", else "claude".
std::string_view model_cli_family(std::string_view model);

std::vector<std::string> served_models_without_installed_cli(
    const std::vector<std::string>& served, const std::vector<std::string>& installed);

// One entry per served model whose CLI is installed, in order; the first
// carries `in_flight`, the later ones 0.
std::vector<CapacityEntry> served_model_capacity_entries(const std::vector<std::string>& served,
                                                         const std::vector<std::string>& installed,
                                                         const CapacityRegistry& registry,
                                                         std::uint8_t in_flight,
                                                         std::uint8_t max_concurrent);

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// The text before the first '-' or '+' as a decimal number; 0 when it is
// empty, not all digits, or above the 64-bit range.
std::uint64_t parse_version_component(std::string_view text);
// Trimmed, leading lower-case 'v's dropped, split at '.'; missing parts 0.
VersionTriple parse_version_triple(std::string_view text);

// Whether `target` is newer than this build (the notice is then due).
bool is_newer_version(std::string_view target);
// Logs "a newer Zembric version is available - update with: npm i -g
// zembric@{target}" once per process, for the first newer target.
void notify_newer_version(std::string_view target);

}  // namespace zembric::account
