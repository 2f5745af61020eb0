#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/record.hpp"

namespace zembric::account {

// The donor settings the user keeps on the service: the answer of the
// settings fetch, and the settings inside an accepted heartbeat answer (the
// same seven keys, types and order). Missing required keys or wrong types
// make either answer unreadable; unknown keys are skipped.
struct DonorSettingsSnapshot {
  std::uint8_t maxConcurrentTotal = 0;
  std::vector<std::string> excludedCategories;
  std::optional<std::int32_t> dailyHoursActive;
  std::optional<std::int32_t> quietHoursStart;
  std::optional<std::int32_t> quietHoursEnd;
  std::optional<std::uint64_t> dailyTokenBudget;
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

}  // namespace zembric::account
