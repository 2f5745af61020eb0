#pragma once
// The two ways the service changes a running donor's settings besides the
// heartbeat: the settings fetched at start and the relay's settings_update
// frame. Both write DonorState's settings under its write lock and hand a
// new daily budget to the capacity trackers while holding it.
//
// Values that do not fit are clamped, never truncated: a concurrency above
// 255 is 255 (not its low byte), one below 0 is 0; a negative budget means no
// budget.

#include <cstdint>
#include <optional>
#include <string>

#include "account/capacity.hpp"
#include "account/donor_settings.hpp"
#include "donor/donor_state.hpp"
#include "protocol/task_payloads.hpp"

namespace zembric::donor {

// Start-up: concurrency and exclusions always; the budget and quiet hours
// only when present (served models and active hours are not applied here).
void apply_settings_snapshot(DonorState& state, account::CapacityRegistry& capacity,
                             const account::DonorSettingsSnapshot& snapshot);

// A settings_update frame: concurrency always, the rest only when present.
// An update can set an optional setting, or clear the budget with a negative
// one, but an absent field never clears anything.
void apply_settings_update(DonorState& state, account::CapacityRegistry& capacity,
                           const protocol::SettingsUpdatePayload& update);

}  // namespace zembric::donor
