/*
 * Keeps token budgets per model family and mirrors each one to a JSON file. Opening a registry
 * loads or seeds one tracker per family; work then reserves tokens up front and settles the
 * difference once the real use is known. The operations that change state do so inside
 * CapacityTracker::locked and call persist after that lock is released. Window and daily resets
 * happen in apply_capacity_resets, while a new session begins inside try_reserve_capacity. Counter
 * arithmetic saturates or clamps instead of wrapping.
 */
#include "account/capacity.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include "core/private_file.hpp"
#include "log/log.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace zembric::account {

namespace {

constexpr std::string_view kCapacityLog = "zembric_daemon::capacity";
constexpr auto kSessionLength = std::chrono::hours(5);
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left, since a + b itself could wrap before it was tested.
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

// Adds to a possibly negative count and stops at the int64 maximum. With a = -5, b = 3 is below
// the deficit of 5 and gives -2; b = 8 uses 5 to reach 0 and gives 3.
std::int64_t saturating_add(std::int64_t a, std::uint64_t b) {
  if (a < 0) {
    // |a| fits in u64; reaching 0 first keeps the arithmetic in range.
    const auto deficit = static_cast<std::uint64_t>(-(a + 1)) + 1;
    if (b < deficit) return a + static_cast<std::int64_t>(b);
    b -= deficit;
    a = 0;
  }
  const auto room = static_cast<std::uint64_t>(kMaxI64 - a);
  return b > room ? kMaxI64 : a + static_cast<std::int64_t>(b);
}

std::int64_t as_remaining(std::uint64_t budget) {
  return budget > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(budget);
}

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::string text_of(util::Timestamp at) {
  return util::format_rfc3339(at);
}

// A process killed while writing leaves its temporary file behind
// ("{file}.{pid}.{random}.tmp"). Those of processes that no longer run are
// removed when the tracker opens; a live writer's file is left alone.
void remove_abandoned_temporary_files(const std::filesystem::path& path) {
  // The trailing dot keeps the state file itself from matching, as its name ends where the prefix
  // still expects a dot.
  const std::string prefix = path.filename().string() + ".";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const std::string rest = name.substr(prefix.size());
    // For "capacity-claude.json.4711.ab.tmp" the rest is "4711.ab.tmp": the dot is at 4 and the
    // pid is 4711.
    const auto dot = rest.find('.');
    if (dot == std::string::npos || dot == 0) continue;
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + dot, pid);
    // The whole part before the dot must be a positive number: kill treats 0 and negative values
    // as process groups, not as one process.
    if (parsed != std::errc() || end != rest.data() + dot || pid <= 0) continue;
    // Signal 0 delivers nothing and only tests for existence. Only ESRCH proves the process gone;
    // EPERM means it runs under another user, so its file stays.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

PersistedState load_state_file(const std::filesystem::path& path, std::string_view model) {
  const auto content = util::with_context(fmt::format("reading {}", path.string()), [&] {
    auto bytes = core::read_private_file(path);
    if (!bytes) throw util::OsError(ENOENT);
    return util::bytes_to_string(bytes->span());
  });
  PersistedState state = read_capacity_state_json(content);
  // A file of another family must not lend its figures to this tracker; the throw makes
  // open_capacity_tracker start fresh.
  if (state.model != model) {
    throw util::Error(fmt::format(
        "capacity file is for model '{}' but daemon is configured for '{}'", state.model, model));
  }
  return state;
}

}  // namespace

CapacityTracker::CapacityTracker(std::filesystem::path path, PersistedState state,
                                 CapacityClock clock)
    : path_(std::move(path)), clock_(std::move(clock)), state_(std::move(state)) {}

// Must be called without the state lock held: the snapshot below takes it, and std::mutex is not
// recursive. The order is write lock first, then state lock.
void CapacityTracker::persist() {
  std::scoped_lock write_lock(write_mutex_);
  try {
    const std::string text = util::with_context("serialising capacity state", [&] {
      // The state lock is held just while the text is made, so reservations do not wait for the
      // disk.
      return locked([](const PersistedState& state) { return write_capacity_state_json(state); });
    });
    util::with_context(fmt::format("writing capacity state to {}", path_.string()), [&] {
      core::PendingFile pending(path_, util::bytes_of(text));
      pending.replace_target();
    });
  } catch (...) {
    // The error ends here: the state in memory stays in force, and callers see no difference.
    ZLOG_WARN(kCapacityLog, "failed to persist capacity state",
              {"error", util::error_chain_text(std::current_exception())});
  }
}

std::uint64_t capacity_family_budget(std::string_view family,
                                     const std::optional<std::string>& plan_type) {
  if (family == kGeminiFamily) return 1'000'000;
  // An absent plan type compares unequal to both names and so falls through to the smallest
  // budget.
  if (plan_type == "claude_team") return 1'000'000;
  if (plan_type == "claude_max") return 750'000;
  return 150'000;
}

std::filesystem::path capacity_file_path(const std::filesystem::path& folder,
                                         std::string_view family) {
  return folder / fmt::format("capacity-{}.json", family);
}

std::shared_ptr<CapacityTracker> open_capacity_tracker(const std::filesystem::path& path,
                                                       std::string_view model, std::uint64_t budget,
                                                       std::string_view window,
                                                       CapacityClock clock) {
  const util::Timestamp now = clock();
  const auto fresh = [&] {
    return fresh_capacity_state(std::string(model), budget, std::string(window), now);
  };
  remove_abandoned_temporary_files(path);
  PersistedState state;
  struct stat info {};
  // Any failure of stat counts as no file, not only a missing one.
  if (::stat(path.c_str(), &info) != 0) {
    ZLOG_INFO(kCapacityLog, "no capacity file found — starting fresh", {"model", model},
              {"budget", budget}, {"window", window});
    state = fresh();
  } else {
    try {
      state = load_state_file(path, model);
      ZLOG_INFO(kCapacityLog, "capacity state loaded from disk", {"model", model},
                {"remaining", state.remaining}, {"reset_window", state.reset_window},
                {"next_reset", text_of(state.next_reset_at)});
    } catch (...) {
      // Covers a failed read, broken JSON and a wrong model alike; the donor starts with a full
      // budget rather than not at all.
      ZLOG_WARN(kCapacityLog, "capacity file unreadable — starting fresh",
                {"error", util::error_chain_text(std::current_exception())});
      state = fresh();
    }
    // Remaining tokens and reset times only make sense for the window they were counted in, so
    // they are dropped together. A state made fresh above already has the right window.
    if (state.reset_window != window) {
      ZLOG_WARN(kCapacityLog, "capacity reset window changed — re-seeding to the intended window",
                {"model", model}, {"old_window", state.reset_window}, {"new_window", window});
      state = fresh();
    }
  }
  auto tracker = std::make_shared<CapacityTracker>(path, std::move(state), std::move(clock));
  // Catches up on resets that fell due while no process was running, before anyone sees the
  // tracker.
  apply_capacity_resets(*tracker, tracker->now());
  return tracker;
}

std::shared_ptr<CapacityRegistry> open_capacity_registry(
    const std::filesystem::path& folder, const std::optional<std::string>& plan_type,
    CapacityClock clock) {
  auto registry = std::make_shared<CapacityRegistry>();
  for (const auto& [family, window] :
       {std::pair{kClaudeFamily, kSessionWindow}, std::pair{kGeminiFamily, kDailyWindow}}) {
    registry->trackers.emplace(
        std::string(family),
        open_capacity_tracker(capacity_file_path(folder, family), family,
                              capacity_family_budget(family, plan_type), window, clock));
  }
  return registry;
}

std::shared_ptr<CapacityTracker> capacity_tracker_for_model(const CapacityRegistry& registry,
                                                            std::string_view model_id) {
  // The match is case-sensitive: "gemini-x" goes to gemini, "Gemini-x" to claude.
  const bool gemini = model_id.size() >= 6 && model_id.starts_with(kGeminiFamily);
  auto found = registry.trackers.find(gemini ? kGeminiFamily : kClaudeFamily);
  if (found == registry.trackers.end()) found = registry.trackers.find(kClaudeFamily);
  if (found == registry.trackers.end()) {
    throw util::Error("registry always has a claude tracker");
  }
  return found->second;
}

// Checks and takes in one locked step, so two concurrent callers cannot both be granted the same
// tokens.
bool try_reserve_capacity(CapacityTracker& tracker, std::uint64_t tokens) {
  const util::Timestamp now = tracker.now();
  const bool reserved = tracker.locked([&](PersistedState& state) {
    // With a session started at 09:00, a call at 14:00 or later opens a new one with the full
    // budget. An empty start means no session is running.
    if (state.reset_window == kSessionWindow &&
        (!state.session_start || now >= *state.session_start + kSessionLength)) {
      state.session_start = now;
      state.next_reset_at = now + kSessionLength;
      state.remaining = as_remaining(state.budget);
    }
    // The size test comes first because a larger value would turn negative in the cast and pass
    // the comparison.
    if (tokens > static_cast<std::uint64_t>(kMaxI64) ||
        state.remaining < static_cast<std::int64_t>(tokens)) {
      return false;
    }
    // Saturation keeps a huge sum from wrapping to a small one that would fit the daily budget.
    // With a budget of 1000 and 900 used, 100 more is granted and 101 refused.
    const std::uint64_t daily_after = saturating_add(state.daily_used, tokens);
    if (state.daily_budget && daily_after > *state.daily_budget) return false;
    state.remaining -= static_cast<std::int64_t>(tokens);
    state.daily_used = daily_after;
    return true;
  });
  if (reserved) tracker.persist();
  return reserved;
}

void settle_capacity_reservation(CapacityTracker& tracker, std::uint64_t reserved,
                                 std::uint64_t actual) {
  if (actual == reserved) return;
  tracker.locked([&](PersistedState& state) {
    // Reserving 1000 and using 600 returns 400 to the window and takes 400 off the daily counter.
    if (actual < reserved) {
      const std::uint64_t unused = reserved - actual;
      state.remaining = saturating_add(state.remaining, unused);
      // The daily counter may have been reset since the reservation, so the subtraction stops at 0
      // instead of wrapping.
      state.daily_used -= std::min(unused, state.daily_used);
    } else {
      state.daily_used = saturating_add(state.daily_used, actual - reserved);
    }
  });
  tracker.persist();
}

void mark_capacity_exhausted(CapacityTracker& tracker) {
  tracker.locked([](PersistedState& state) { state.remaining = 0; });
  tracker.persist();
}

void set_reported_reset_at(CapacityTracker& tracker, util::Timestamp at) {
  // Kept for display: no reset here acts on it, and capacity_reset_at returns it for the session
  // window.
  tracker.locked([&](PersistedState& state) { state.reported_reset_at = at; });
  tracker.persist();
}

void set_daily_token_budget(CapacityRegistry& registry, std::optional<std::uint64_t> budget) {
  for (const auto& [family, tracker] : registry.trackers) {
    const util::Timestamp now = tracker->now();
    tracker->locked([&](PersistedState& state) {
      state.daily_budget = budget;
      // A midnight already set is kept, so changing the budget during the day does not move the
      // reset.
      if (budget && !state.daily_resets_at) state.daily_resets_at = next_utc_midnight(now);
    });
    tracker->persist();
  }
}

void apply_capacity_resets(CapacityTracker& tracker, util::Timestamp now) {
  const bool changed = tracker.locked([&](PersistedState& state) {
    bool any = false;
    if (state.reset_window == kSessionWindow) {
      if (state.session_start && now >= *state.session_start + kSessionLength) {
        // Clearing the start leaves the next session unopened until a reservation arrives, so idle
        // time does not use it up.
        state.session_start.reset();
        state.remaining = as_remaining(state.budget);
        any = true;
      }
    } else if (now >= state.next_reset_at) {
      const std::int64_t old_remaining = state.remaining;
      state.remaining = as_remaining(state.budget);
      // Counted from `now`, not from the missed reset, so several missed windows are made up in
      // one step.
      state.next_reset_at = next_capacity_reset(now, state.reset_window);
      state.daily_used = 0;
      any = true;
      ZLOG_INFO(kCapacityLog, "capacity budget reset", {"model", state.model},
                {"window", state.reset_window}, {"old_remaining", old_remaining},
                {"new_budget", state.budget}, {"next_reset", text_of(state.next_reset_at)});
    }
    // Runs for every window kind, independently of the window reset above.
    if (state.daily_resets_at && now >= *state.daily_resets_at) {
      const std::uint64_t old_used = state.daily_used;
      state.daily_used = 0;
      state.daily_resets_at = next_utc_midnight(now);
      any = true;
      ZLOG_INFO(kCapacityLog, "capacity daily budget reset", {"model", state.model},
                {"old_used", old_used}, {"next_reset", text_of(*state.daily_resets_at)});
    }
    return any;
  });
  // Nothing is written when no reset was due.
  if (changed) tracker.persist();
}

std::uint64_t capacity_available_tokens(const CapacityTracker& tracker) {
  return tracker.locked([](const PersistedState& state) {
    std::uint64_t available = non_negative(state.remaining);
    if (state.daily_budget) {
      // Settling can push use past the daily budget, hence the guard. With 50,000 remaining, a
      // budget of 100,000 and 80,000 used, 20,000 are available.
      const std::uint64_t daily_left =
          state.daily_used > *state.daily_budget ? 0 : *state.daily_budget - state.daily_used;
      available = std::min(available, daily_left);
    }
    return available;
  });
}

std::uint64_t capacity_used_tokens(const CapacityTracker& tracker) {
  return tracker.locked([](const PersistedState& state) {
    const std::uint64_t left = non_negative(state.remaining);
    // Tokens returned after a reset can lift the remainder above the budget; that reads as 0 used.
    return left > state.budget ? 0 : state.budget - left;
  });
}

std::uint64_t capacity_budget_tokens(const CapacityTracker& tracker) {
  return tracker.locked([](const PersistedState& state) { return state.budget; });
}

std::optional<std::uint64_t> capacity_daily_budget(const CapacityTracker& tracker) {
  return tracker.locked([](const PersistedState& state) { return state.daily_budget; });
}

std::uint64_t capacity_daily_used(const CapacityTracker& tracker) {
  return tracker.locked([](const PersistedState& state) { return state.daily_used; });
}

std::string capacity_reset_window(const CapacityTracker& tracker) {
  return tracker.locked([](const PersistedState& state) { return state.reset_window; });
}

std::optional<util::Timestamp> capacity_reset_at(const CapacityTracker& tracker) {
  // The return type is spelled out because the two branches yield different types.
  return tracker.locked([](const PersistedState& state) -> std::optional<util::Timestamp> {
    if (state.reset_window == kSessionWindow) return state.reported_reset_at;
    return state.next_reset_at;
  });
}

}  // namespace zembric::account
