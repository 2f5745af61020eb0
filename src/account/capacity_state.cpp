/*
 * Computes when capacity windows reset, seeds new states and converts a state to and from its JSON
 * text. Nothing here locks or reads a clock: the caller passes `now`.
 */
#include "account/capacity_state.hpp"

#include <chrono>
#include <utility>

#include "json/io.hpp"
#include "util/error.hpp"

namespace zembric::account {

namespace {

using std::chrono::days;

}  // namespace

util::Timestamp next_utc_midnight(util::Timestamp now) {
  // The result lies strictly after `now`; exactly 00:00 gives the following midnight.
  return std::chrono::floor<days>(now) + days(1);
}

util::Timestamp next_capacity_reset(util::Timestamp now, std::string_view window) {
  if (window == kSessionWindow) return now + std::chrono::hours(5);
  if (window == kDailyWindow) return next_utc_midnight(now);
  const auto date = std::chrono::floor<days>(now);
  // A Wednesday gives 2, so the reset is 5 days after its midnight; a Monday gives 0 and a full 7
  // days.
  const unsigned from_monday = std::chrono::weekday(date).iso_encoding() - 1;  // Monday = 0
  return date + days(7 - from_monday);
}

PersistedState fresh_capacity_state(std::string model, std::uint64_t budget, std::string window,
                                    util::Timestamp now) {
  PersistedState state;
  state.model = std::move(model);
  state.budget = budget;
  // A budget beyond the signed range is capped, as the cast would make it negative.
  state.remaining = budget > static_cast<std::uint64_t>(INT64_MAX)
                        ? INT64_MAX
                        : static_cast<std::int64_t>(budget);
  // Must come before the next line, which moves `window` away.
  state.next_reset_at = next_capacity_reset(now, window);
  state.reset_window = std::move(window);
  return state;
}

std::string write_capacity_state_json(const PersistedState& state) {
  return json::write_text(state, json::Style::indented);
}

PersistedState read_capacity_state_json(std::string_view text) {
  return util::with_context("parsing capacity JSON",
                            [&] { return json::read_text<PersistedState>(text); });
}

}  // namespace zembric::account
