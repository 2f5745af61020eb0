/*
 * Copies the service's values into the donor's settings, each function making its changes inside a
 * single update_settings callback. The daily budget goes to the capacity registry in that same
 * callback, so the two change together.
 */
#include "donor/settings_updates.hpp"

namespace zembric::donor {

using account::clamp_max_concurrent;

void apply_settings_snapshot(DonorState& state, account::CapacityRegistry& capacity,
                             const account::DonorSettingsSnapshot& snapshot) {
  state.update_settings([&](ipc::DaemonSettings& settings) {
    settings.max_concurrent = clamp_max_concurrent(snapshot.maxConcurrentTotal);
    // Replaces the whole list, so an empty one from the service lifts the earlier exclusions.
    settings.content_categories_excluded = snapshot.excludedCategories;
    // The outer test asks whether a budget was sent, the conversion whether it is a limit. With -1
    // sent, both the setting and the registry are cleared; with nothing sent, both stay.
    if (snapshot.dailyTokenBudget) {
      const auto budget = account::daily_budget_or_none(snapshot.dailyTokenBudget);
      settings.daily_token_budget = budget;
      set_daily_token_budget(capacity, budget);
    }
    if (snapshot.quietHoursStart)
      settings.quiet_hours_start = std::to_string(*snapshot.quietHoursStart);
    if (snapshot.quietHoursEnd) settings.quiet_hours_end = std::to_string(*snapshot.quietHoursEnd);
  });
}

void apply_settings_update(DonorState& state, account::CapacityRegistry& capacity,
                           const protocol::SettingsUpdatePayload& update) {
  state.update_settings([&](ipc::DaemonSettings& settings) {
    settings.max_concurrent = clamp_max_concurrent(update.max_concurrent_total);
    if (update.daily_token_budget) {
      const auto budget = account::daily_budget_or_none(update.daily_token_budget);
      settings.daily_token_budget = budget;
      set_daily_token_budget(capacity, budget);
    }
    if (update.excluded_categories) {
      settings.content_categories_excluded = *update.excluded_categories;
    }
    // Start and end are independent; hour 22 is stored as the text "22".
    if (update.quiet_hours_start)
      settings.quiet_hours_start = std::to_string(*update.quiet_hours_start);
    if (update.quiet_hours_end) settings.quiet_hours_end = std::to_string(*update.quiet_hours_end);
  });
}

}  // namespace zembric::donor
