#pragma once
// The state of one capacity tracker, as kept in memory and in its file
// ("capacity-claude.json", "capacity-gemini.json" in the product folder), and
// the rules for when its windows reset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "util/time.hpp"

namespace zembric::account {

inline constexpr std::string_view kSessionWindow = "session_5h";
inline constexpr std::string_view kDailyWindow = "daily";
inline constexpr std::string_view kWeeklyWindow = "weekly";  // any other text is weekly too

struct PersistedState {
  std::string model{};         // the family key
  std::uint64_t budget = 0;    // tokens per window
  std::int64_t remaining = 0;  // may go negative in a file; reported as 0
  util::Timestamp next_reset_at{};
  std::string reset_window{};                   // "session_5h", "daily", anything else weekly
  std::optional<std::uint64_t> daily_budget{};  // none: no daily limit
  std::uint64_t daily_used = 0;
  std::optional<util::Timestamp> daily_resets_at{};
  std::optional<util::Timestamp> session_start{};      // session window only
  std::optional<util::Timestamp> reported_reset_at{};  // as the model tool last reported

  bool operator==(const PersistedState&) const = default;
};

constexpr auto describe_record(std::type_identity<PersistedState>) {
  using R = PersistedState;
  return json::record<R>(
      "PersistedState", json::field("model", &R::model), json::field("budget", &R::budget),
      json::field("remaining", &R::remaining), json::field("next_reset_at", &R::next_reset_at),
      json::field("reset_window", &R::reset_window), json::field("daily_budget", &R::daily_budget),
      json::field("daily_used", &R::daily_used).defaulted(),
      json::field("daily_resets_at", &R::daily_resets_at),
      json::field("session_start", &R::session_start),
      json::field("reported_reset_at", &R::reported_reset_at));
}

// When a window that starts at `now` next resets: "session_5h" five hours
// later; "daily" at the next 00:00 UTC; any other window at 00:00 UTC of the
// next Monday (a week later when `now` is a Monday).
util::Timestamp next_capacity_reset(util::Timestamp now, std::string_view window);

// 00:00:00 UTC of the day after the UTC date of `now`.
util::Timestamp next_utc_midnight(util::Timestamp now);

// A new state: the whole budget remaining, no daily limit, nothing used.
PersistedState fresh_capacity_state(std::string model, std::uint64_t budget, std::string window,
                                    util::Timestamp now);

// The file's text: all ten keys in order, two-space indent, no final line
// break, absent values as null.
std::string write_capacity_state_json(const PersistedState& state);

// Reads a file's text. Throws util::Error "parsing capacity JSON" over the
// reading error.
PersistedState read_capacity_state_json(std::string_view text);

}  // namespace zembric::account
