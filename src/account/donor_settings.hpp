#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/record.hpp"

namespace zembric::account {

// The donor settings the user keeps on the service: the answer of the
// settings fetch, and the settings inside an accepted heartbeat answer (the
// same seven keys, types and order). Missing required keys or wrong types
// make either answer unreadable; unknown keys are skipped. The concurrency and
// the budget are read as signed 64-bit numbers and fitted where they are
// applied (clamp_max_concurrent, daily_budget_or_none): a value the service
// sends outside their range is clamped, never truncated or refused with the
// rest of the settings.
struct DonorSettingsSnapshot {
  std::int64_t maxConcurrentTotal = 0;
  std::vector<std::string> excludedCategories;
  std::optional<std::int32_t> dailyHoursActive;
  std::optional<std::int32_t> quietHoursStart;
  std::optional<std::int32_t> quietHoursEnd;
  std::optional<std::int64_t> dailyTokenBudget;
  std::optional<std::vector<std::string>> servedModels;

  bool operator==(const DonorSettingsSnapshot&) const = default;
};

constexpr auto describe_record(std::type_identity<DonorSettingsSnapshot>) {
  using R = DonorSettingsSnapshot;
  return json::record<R>("DonorSettingsSnapshot",
                         json::field("maxConcurrentTotal", &R::maxConcurrentTotal),
                         json::field("excludedCategories", &R::excludedCategories),
                         json::field("dailyHoursActive", &R::dailyHoursActive).skip_if_none(),
                         json::field("quietHoursStart", &R::quietHoursStart).skip_if_none(),
                         json::field("quietHoursEnd", &R::quietHoursEnd).skip_if_none(),
                         json::field("dailyTokenBudget", &R::dailyTokenBudget).skip_if_none(),
                         json::field("servedModels", &R::servedModels).skip_if_none());
}

// The nearest of 0..255: 300 is 255 (not its low byte 44), -1 is 0.
inline std::uint8_t clamp_max_concurrent(std::int64_t value) {
  return static_cast<std::uint8_t>(
      std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint8_t>::max()));
}

// A negative budget means no budget.
inline std::optional<std::uint64_t> daily_budget_or_none(std::optional<std::int64_t> value) {
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace zembric::account
