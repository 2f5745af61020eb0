#pragma once
// The donor's own account of the model tokens it can still serve: one tracker
// per model family ("claude", "gemini"), each with a budget per reset window,
// the tokens left in the current window, a daily counter checked against the
// donor's optional daily budget, and the times these reset.
//
// A tracker's state lives in memory behind its lock and is written to its
// file in the product folder after every change, so a restarted donor goes on
// where the last one stopped. Writes of one tracker are serialised and go to
// a temporary file that is flushed and renamed over the old one: the file
// always holds one whole state, the newest written, and a crash never leaves
// a truncated file that would reset the budget. A failed write is logged and
// tried again with the next change; no operation reports a file error.
//
// Every operation is synchronous and short. Time comes from the registry's
// clock (injectable for tests).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/capacity_state.hpp"
#include "util/time.hpp"

namespace zembric::account {

using CapacityClock = std::function<util::Timestamp()>;

class CapacityTracker {
 public:
  CapacityTracker(std::filesystem::path path, PersistedState state, CapacityClock clock);

  const std::filesystem::path& path() const { return path_; }
  util::Timestamp now() const { return clock_(); }

  // Runs f on the state under the tracker's lock and returns its result. The
  // building block of the operations below; f must not block.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::scoped_lock lock(state_mutex_);
    return std::forward<F>(f)(state_);
  }
  template <class F>
  decltype(auto) locked(F&& f) const {
    std::scoped_lock lock(state_mutex_);
    return std::forward<F>(f)(std::as_const(state_));
  }

  // Writes the current state to the file (see above).
  void persist();

 private:
  std::filesystem::path path_;
  CapacityClock clock_;
  mutable std::mutex state_mutex_;
  PersistedState state_;
  // Held from taking the snapshot to the rename, so the last write holds
  // the newest state.
  std::mutex write_mutex_;
};

struct CapacityRegistry {
  // Always exactly "claude" and "gemini"; never changed after opening.
  std::map<std::string, std::shared_ptr<CapacityTracker>, std::less<>> trackers;
};

inline constexpr std::string_view kClaudeFamily = "claude";
inline constexpr std::string_view kGeminiFamily = "gemini";

// The budget per window of a family: "claude" 1,000,000 for plan type
// "claude_team", 750,000 for "claude_max", else 150,000; "gemini" 1,000,000.
std::uint64_t capacity_family_budget(std::string_view family,
                                     const std::optional<std::string>& plan_type);

// "capacity-{family}.json" in `folder`.
std::filesystem::path capacity_file_path(const std::filesystem::path& folder,
                                         std::string_view family);

// Loads (or starts fresh) the tracker of one family: see the file's rules in
// the implementation. Applies due resets; a fresh state is not written yet.
std::shared_ptr<CapacityTracker> open_capacity_tracker(const std::filesystem::path& path,
                                                       std::string_view model, std::uint64_t budget,
                                                       std::string_view window,
                                                       CapacityClock clock = util::now_utc);

// Opens "claude" (window "session_5h"), then "gemini" (window "daily").
std::shared_ptr<CapacityRegistry> open_capacity_registry(
    const std::filesystem::path& folder, const std::optional<std::string>& plan_type,
    CapacityClock clock = util::now_utc);

// "gemini" for a model id of at least 6 characters beginning with "gemini",
// "claude" for every other id.
std::shared_ptr<CapacityTracker> capacity_tracker_for_model(const CapacityRegistry& registry,
                                                            std::string_view model_id);

// Takes `tokens` from the window and adds them to the daily counter, or
// refuses (false) without taking anything when the window or the daily budget
// cannot cover them. For the session window, the first reservation after a
// session ended starts a new five-hour session.
bool try_reserve_capacity(CapacityTracker& tracker, std::uint64_t tokens);

// Corrects the counters once the task has used `actual` of `reserved`: unused
// tokens go back to the window and off the daily counter; tokens beyond the
// reservation are charged to the daily counter only.
void settle_capacity_reservation(CapacityTracker& tracker, std::uint64_t reserved,
                                 std::uint64_t actual);

// The window is empty until its next reset.
void mark_capacity_exhausted(CapacityTracker& tracker);
// The reset time the model tool reported when it hit its usage limit.
void set_reported_reset_at(CapacityTracker& tracker, util::Timestamp at);
// Applies the daily budget (none: no daily limit) to every tracker and writes
// every tracker's file.
void set_daily_token_budget(CapacityRegistry& registry, std::optional<std::uint64_t> budget);
// Performs the window and daily resets that are due at `now`.
void apply_capacity_resets(CapacityTracker& tracker, util::Timestamp now);

// The figures, each read under the lock on its own.
std::uint64_t capacity_available_tokens(const CapacityTracker& tracker);
std::uint64_t capacity_used_tokens(const CapacityTracker& tracker);
std::uint64_t capacity_budget_tokens(const CapacityTracker& tracker);
std::optional<std::uint64_t> capacity_daily_budget(const CapacityTracker& tracker);
std::uint64_t capacity_daily_used(const CapacityTracker& tracker);
std::string capacity_reset_window(const CapacityTracker& tracker);
// The session window: the tool's reported reset time (none until reported);
// other windows: the next window reset.
std::optional<util::Timestamp> capacity_reset_at(const CapacityTracker& tracker);

}  // namespace zembric::account
