// Settings from the service: values that do not fit are clamped, never
// truncated, and an update only ever sets what it carries.

#include "donor/settings_updates.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "donor/donor_fixture.hpp"

namespace zembric::donor {
namespace {

using testing::DonorTest;

// Each test starts from settings built out of this configuration, so a value that turns up later
// without having been sent can be told from a default. The configured weekly_token_budget surfaces
// as daily_token_budget in the settings, with the number unchanged.
class SettingsUpdateTest : public DonorTest {
 protected:
  // Must stay declared before state_: members are initialised in declaration order, and state_ is
  // built from this value.
  core::DaemonConfig config_ = [] {
    core::DaemonConfig config;
    config.max_concurrent_tasks = 2;
    config.weekly_token_budget = 700000;
    config.quiet_hours_start = "8";
    config.excluded_categories = {"adult"};
    return config;
  }();
  std::shared_ptr<DonorState> state_ = new_donor_state(config_);
  std::shared_ptr<account::CapacityRegistry> capacity_ = open_capacity();
};

TEST_F(SettingsUpdateTest, ConcurrencyIsClampedToTheNearestBound) {
  struct Case {
    std::int64_t sent;
    std::uint8_t kept;
  };
  // The rows -1, 256 and 300 tell clamping from truncation: cut to eight bits they would become
  // 255, 0 and 44, while clamping gives 0, 255 and 255.
  for (const auto& c : std::vector<Case>{{-1, 0},
                                         {0, 0},
                                         {3, 3},
                                         {255, 255},
                                         {256, 255},
                                         {300, 255},
                                         {std::numeric_limits<std::int32_t>::max(), 255},
                                         {std::numeric_limits<std::int32_t>::min(), 0}}) {
    protocol::SettingsUpdatePayload update;
    update.max_concurrent_total = static_cast<std::int32_t>(c.sent);
    apply_settings_update(*state_, *capacity_, update);
    EXPECT_EQ(state_->settings().max_concurrent, c.kept) << c.sent;

    // The snapshot takes the number without the cast to 32 bits, yet has to end at the same bound
    // as the update.
    account::DonorSettingsSnapshot snapshot;
    snapshot.maxConcurrentTotal = c.sent;
    apply_settings_snapshot(*state_, *capacity_, snapshot);
    EXPECT_EQ(state_->settings().max_concurrent, c.kept) << c.sent;
  }
  // This value does not fit the 32-bit number the update is given above, so the clamp is called
  // directly.
  EXPECT_EQ(account::clamp_max_concurrent(std::numeric_limits<std::int64_t>::max()), 255);
}

TEST_F(SettingsUpdateTest, AnUpdateSetsOnlyWhatItCarries) {
  protocol::SettingsUpdatePayload update;
  update.max_concurrent_total = 3;
  apply_settings_update(*state_, *capacity_, update);
  // A copy taken at this moment; it has to be read again after the next update.
  auto settings = state_->settings();
  EXPECT_EQ(settings.max_concurrent, 3);
  EXPECT_EQ(settings.daily_token_budget, std::optional<std::uint64_t>(700000));
  EXPECT_EQ(settings.quiet_hours_start, std::optional<std::string>("8"));
  EXPECT_EQ(settings.content_categories_excluded, std::vector<std::string>{"adult"});

  // The same payload is sent again, so it still carries the limit of 3. Hours arrive as numbers
  // and are kept as decimal text, 22 as "22".
  update.quiet_hours_start = 22;
  update.quiet_hours_end = 6;
  // A list that is sent but has no entries still counts as carried, so it clears "adult"; the
  // first update, which left the list unset, kept it.
  update.excluded_categories = std::vector<std::string>{};
  apply_settings_update(*state_, *capacity_, update);
  settings = state_->settings();
  EXPECT_EQ(settings.quiet_hours_start, std::optional<std::string>("22"));
  EXPECT_EQ(settings.quiet_hours_end, std::optional<std::string>("6"));
  EXPECT_TRUE(settings.content_categories_excluded.empty());
}

TEST_F(SettingsUpdateTest, ANegativeBudgetMeansNoBudgetEverywhere) {
  protocol::SettingsUpdatePayload update;
  update.max_concurrent_total = 2;
  update.daily_token_budget = 500000;
  apply_settings_update(*state_, *capacity_, update);
  EXPECT_EQ(state_->settings().daily_token_budget, std::optional<std::uint64_t>(500000));
  for (const auto& [family, tracker] : capacity_->trackers) {
    EXPECT_EQ(account::capacity_daily_budget(*tracker), std::optional<std::uint64_t>(500000));
  }

  // Stored as an unsigned number, -1 would turn into 18446744073709551615; it has to remove the
  // budget instead, from the settings and from the trackers that held 500000 a moment ago.
  update.daily_token_budget = -1;
  apply_settings_update(*state_, *capacity_, update);
  EXPECT_EQ(state_->settings().daily_token_budget, std::nullopt);
  for (const auto& [family, tracker] : capacity_->trackers) {
    EXPECT_EQ(account::capacity_daily_budget(*tracker), std::nullopt) << family;
  }
}

TEST_F(SettingsUpdateTest, TheStartSnapshotKeepsTheConfigurationWhereItIsSilent) {
  account::DonorSettingsSnapshot snapshot;
  snapshot.maxConcurrentTotal = 4;
  snapshot.quietHoursStart = 22;
  // Hours are not range-checked on this path: -1 reaches the settings as the text "-1".
  snapshot.quietHoursEnd = -1;
  apply_settings_snapshot(*state_, *capacity_, snapshot);
  const auto settings = state_->settings();
  EXPECT_EQ(settings.max_concurrent, 4);
  EXPECT_EQ(settings.daily_token_budget, std::optional<std::uint64_t>(700000));
  EXPECT_EQ(settings.quiet_hours_start, std::optional<std::string>("22"));
  EXPECT_EQ(settings.quiet_hours_end, std::optional<std::string>("-1"));
  // Exclusions differ from the budget: a snapshot that names none empties the configured list.
  EXPECT_TRUE(settings.content_categories_excluded.empty());
  // The settings still report the configured 700000 here while the trackers have no budget, so the
  // two can differ after a snapshot.
  for (const auto& [family, tracker] : capacity_->trackers) {
    EXPECT_EQ(account::capacity_daily_budget(*tracker), std::nullopt) << family;
  }
}

}  // namespace
}  // namespace zembric::donor
