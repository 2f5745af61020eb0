/*
 * Exercises the token budget trackers: when windows reset, how reservations and settlements move
 * the counters, which budget a plan gives, and what survives on disk. A test usually opens a
 * registry in its temporary home on a hand-moved clock, then changes a tracker through the account
 * functions or by editing its state under the lock. It then compares the state in memory with the
 * JSON file beside it. Edits made through locked() alone reach no file, so the existence of a file
 * shows whether the function under test saved. The last tests put the file under pressure from
 * many threads and from a process killed in its loop.
 */
#include "account/capacity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/logging.hpp"
#include "support/temp_home.hpp"

namespace zembric::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

util::Timestamp at(std::string_view text) {
  return util::parse_rfc3339(text);
}

// A clock the test moves by hand.
class ManualClock {
 public:
  explicit ManualClock(std::string_view start)
      : now_(std::make_shared<util::Timestamp>(at(start))) {}
  void set(std::string_view text) { *now_ = at(text); }
  util::Timestamp now() const { return *now_; }
  // The function holds its own share of the time, so a tracker sees each later set() and may
  // outlive this object. Nothing is locked: do not call set() while other threads use a tracker.
  CapacityClock clock() const {
    return [now = now_] { return *now; };
  }

 private:
  std::shared_ptr<util::Timestamp> now_;
};

class CapacityTest : public test::TempHomeTest {
 protected:
  fs::path folder() const { return home(); }
  fs::path claude_file() const { return capacity_file_path(folder(), "claude"); }
  fs::path gemini_file() const { return capacity_file_path(folder(), "gemini"); }

  // Each call builds a new registry from whatever the folder holds, so a second call stands for a
  // restart of the daemon.
  std::shared_ptr<CapacityRegistry> open(std::optional<std::string> plan = std::nullopt) {
    return open_capacity_registry(folder(), plan, clock.clock());
  }
  // Returns a copy taken under the tracker's lock, so the comparisons that follow run without
  // holding it.
  static PersistedState state_of(const CapacityTracker& tracker) {
    return tracker.locked([](const PersistedState& state) { return state; });
  }
  // Uses the module's own reader, so a change made to both reader and writer would go unnoticed
  // here; the golden file test pins the bytes.
  static PersistedState file_state(const fs::path& path) {
    return read_capacity_state_json(test::read_file(path));
  }

  ManualClock clock{"2025-06-04T10:00:00Z"};  // a Wednesday
};

struct ResetCase {
  std::string now;
  std::string window;
  std::string expected;
};

class NextResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(NextResetTest, WindowsEndOnTheirBoundaries) {
  EXPECT_EQ(util::format_rfc3339(next_capacity_reset(at(GetParam().now), GetParam().window)),
            GetParam().expected);
}

// A session ends five hours after the given time, fraction included: 22:00:00.25 gives
// 03:00:00.250 the next day. Days end at midnight UTC and weeks on Monday at midnight UTC. A time
// exactly on a boundary belongs to the new window, so Monday 00:00 gives the Monday after. An
// unknown window name counts as weekly. Offsets are converted first: 10:00+05:00 is 05:00 UTC on
// Monday, December 29, hence January 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextResetTest,
    ::testing::Values(ResetCase{"2025-06-04T22:00:00.25Z", "session_5h",
                                "2025-06-05T03:00:00.250Z"},
                      ResetCase{"2025-06-04T23:59:59.999Z", "daily", "2025-06-05T00:00:00Z"},
                      ResetCase{"2025-06-05T00:00:00Z", "daily", "2025-06-06T00:00:00Z"},
                      ResetCase{"2025-12-31T12:00:00Z", "daily", "2026-01-01T00:00:00Z"},
                      ResetCase{"2025-06-04T15:30:00Z", "weekly", "2025-06-09T00:00:00Z"},
                      ResetCase{"2025-06-09T00:00:00Z", "weekly", "2025-06-16T00:00:00Z"},
                      ResetCase{"2025-06-08T23:59:59Z", "anything", "2025-06-09T00:00:00Z"},
                      ResetCase{"2025-12-29T10:00:00+05:00", "weekly", "2026-01-05T00:00:00Z"}));

// Reservations against the "gemini" tracker (a daily window, no sessions).
struct ReserveCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits and underscores.
  std::string name;
  // Signed, because a window can be overdrawn.
  std::int64_t remaining;
  // Empty means that no daily limit applies.
  std::optional<std::uint64_t> daily_budget;
  std::uint64_t daily_used;
  std::uint64_t tokens;
  bool accepted;
  std::int64_t remaining_after;
  std::uint64_t daily_used_after;
};

// CapacityTest is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ReserveTest : public CapacityTest, public ::testing::WithParamInterface<ReserveCase> {};

TEST_P(ReserveTest, TakesTokensOnlyWhenWindowAndDailyBudgetCoverThem) {
  const ReserveCase& c = GetParam();
  // The registry is a temporary that ends with this statement; the copied shared pointer keeps the
  // tracker alive.
  const auto tracker = open()->trackers.at("gemini");
  // Seeds the counters in memory only, which leaves the folder empty for the file check below.
  tracker->locked([&](PersistedState& state) {
    state.remaining = c.remaining;
    state.daily_budget = c.daily_budget;
    state.daily_used = c.daily_used;
  });
  EXPECT_EQ(try_reserve_capacity(*tracker, c.tokens), c.accepted);
  const PersistedState after = state_of(*tracker);
  EXPECT_EQ(after.remaining, c.remaining_after);
  EXPECT_EQ(after.daily_used, c.daily_used_after);
  // A refusal writes nothing; an acceptance is on disk before it returns.
  if (c.accepted) {
    EXPECT_EQ(file_state(gemini_file()), after);
  } else {
    EXPECT_FALSE(fs::exists(gemini_file()));
  }
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both limits are inclusive: 4500 + 500 meets a budget of 5000, while 4500 + 600 = 5100 is
// refused. A negative remainder refuses even zero tokens. With kMax - 1 used, adding 5 would wrap
// to 3, so the counter stops at kMax and the request still fits a budget of kMax. A request of
// kMax would turn into -1 as a signed number and must not pass as smaller than the remainder.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReserveTest,
    ::testing::Values(
        ReserveCase{"ExactlyTheRemainder", 1000, {}, 0, 1000, true, 0, 1000},
        ReserveCase{"OneMoreThanTheRemainder", 1000, {}, 0, 1001, false, 1000, 0},
        ReserveCase{"DailyBudgetExceeded", 1'000'000, 5000, 4500, 600, false, 1'000'000, 4500},
        ReserveCase{"DailyBudgetJustMet", 1'000'000, 5000, 4500, 500, true, 999'500, 5000},
        ReserveCase{"NegativeRemainder", -5, {}, 0, 0, false, -5, 0},
        ReserveCase{"DailyCounterSaturates", 10, kMax, kMax - 1, 5, true, 5, kMax},
        ReserveCase{"BeyondTheSignedRange", 1'000'000, {}, 0, kMax, false, 1'000'000, 0}),
    [](const auto& info) { return info.param.name; });

struct SettleCase {
  std::string name;
  std::int64_t remaining;
  std::uint64_t daily_used;
  // What the task took from the window before it ran; `actual` is what it turned out to use.
  std::uint64_t reserved;
  std::uint64_t actual;
  std::int64_t remaining_after;
  std::uint64_t daily_used_after;
  // Whether the settlement has to save; without a correction there must be no file.
  bool written;
};

class SettleTest : public CapacityTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(SettleTest, CorrectsTheCountersAfterTheTask) {
  const SettleCase& c = GetParam();
  const auto tracker = open()->trackers.at("gemini");
  tracker->locked([&](PersistedState& state) {
    state.remaining = c.remaining;
    state.daily_used = c.daily_used;
  });
  settle_capacity_reservation(*tracker, c.reserved, c.actual);
  const PersistedState after = state_of(*tracker);
  EXPECT_EQ(after.remaining, c.remaining_after);
  EXPECT_EQ(after.daily_used, c.daily_used_after);
  EXPECT_EQ(fs::exists(gemini_file()), c.written);
  if (c.written) EXPECT_EQ(file_state(gemini_file()), after);
}

// Unused tokens return to both counters: 10,000 reserved and 4000 used gives 6000 back, so the
// remainder goes from 0 to 6000 and the daily count from 10,000 to 4000. With only 3000 counted
// today the subtraction stops at 0. Overuse is charged to the day alone: 2000 extra makes 12,000
// while the remainder stays at 500. Near the top, kMax - 1 plus 9 extra stops at kMax.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettleTest,
    ::testing::Values(
        SettleCase{"BelowTheReservation", 0, 10'000, 10'000, 4000, 6000, 4000, true},
        SettleCase{"BelowWithLittleUsedToday", 0, 3000, 10'000, 4000, 6000, 0, true},
        SettleCase{"AboveTheReservation", 500, 10'000, 10'000, 12'000, 500, 12'000, true},
        SettleCase{"AboveSaturates", 500, kMax - 1, 1, 10, 500, kMax, true},
        SettleCase{"ExactlyTheReservation", 500, 10'000, 10'000, 10'000, 500, 10'000, false}),
    [](const auto& info) { return info.param.name; });

// Resets at and around their boundaries. `prepare` sets up the state before
// the check at `now`; `expect` turns the prepared state into the expected one.
struct ResetsCase {
  std::string name;
  std::string window;
  std::function<void(PersistedState&)> prepare;
  std::string now;
  std::function<void(PersistedState&)> expect;
};

class ApplyResetsTest : public CapacityTest, public ::testing::WithParamInterface<ResetsCase> {};

TEST_P(ApplyResetsTest, PerformsTheResetsThatAreDue) {
  const ResetsCase& c = GetParam();
  // Opened directly rather than through the registry, so that each case can choose its window. The
  // budget of 100'000 is what a refill restores.
  const auto tracker = open_capacity_tracker(home() / "capacity-test.json", "test", 100'000,
                                             c.window, clock.clock());
  tracker->locked(c.prepare);
  // Starts from the prepared state, so a field that `expect` does not touch must come through the
  // resets unchanged.
  PersistedState expected = state_of(*tracker);
  c.expect(expected);
  // Taken before the call: a check that resets nothing must not create the file either.
  const bool changes = expected != state_of(*tracker);
  // The time is passed in, so the fixture's clock stays at 10:00 throughout.
  apply_capacity_resets(*tracker, at(c.now));
  EXPECT_EQ(state_of(*tracker), expected);
  EXPECT_EQ(fs::exists(tracker->path()), changes);
}

// For cases where no reset is due and no file may appear.
const auto kUnchanged = [](PersistedState&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyResetsTest,
    ::testing::Values(ResetsCase{"DailyWindowAtTheLastSecond", "daily",
                                 [](PersistedState& s) {
                                   // One second before midnight both counters keep their values.
                                   s.remaining = 10;
                                   s.daily_used = 500;
                                 },
                                 "2025-06-04T23:59:59Z", kUnchanged},
                      ResetsCase{"DailyWindowAtMidnight", "daily",
                                 [](PersistedState& s) {
                                   s.remaining = 10;
                                   s.daily_used = 500;
                                 },
                                 "2025-06-05T00:00:00Z",
                                 [](PersistedState& s) {
                                   // The end of a daily window refills the remainder, clears the
                                   // daily count and moves the next reset one day on.
                                   s.remaining = 100'000;
                                   s.daily_used = 0;
                                   s.next_reset_at = at("2025-06-06T00:00:00Z");
                                 }},
                      ResetsCase{"WeeklyWindowOnSunday", "weekly",
                                 [](PersistedState& s) { s.remaining = 10; },
                                 "2025-06-08T23:59:59Z", kUnchanged},
                      ResetsCase{"WeeklyWindowOnMonday", "weekly",
                                 [](PersistedState& s) { s.remaining = 10; },
                                 "2025-06-09T00:00:00Z",
                                 [](PersistedState& s) {
                                   s.remaining = 100'000;
                                   // Sunday's last second leaves the state alone; Monday at
                                   // midnight refills it and sets the end to the following Monday.
                                   s.next_reset_at = at("2025-06-16T00:00:00Z");
                                 }},
                      ResetsCase{"SessionStillRunning", "session_5h",
                                 [](PersistedState& s) {
                                   // The session would end at 15:00, so a check one millisecond
                                   // earlier changes nothing.
                                   s.session_start = at("2025-06-04T10:00:00Z");
                                   s.remaining = 5;
                                 },
                                 "2025-06-04T14:59:59.999Z", kUnchanged},
                      ResetsCase{"SessionOver", "session_5h",
                                 [](PersistedState& s) {
                                   s.session_start = at("2025-06-04T10:00:00Z");
                                   s.remaining = 5;
                                   // Stays at 700 in the expected state: the end of a session
                                   // refills the window but does not end the day.
                                   s.daily_used = 700;
                                 },
                                 "2025-06-04T15:00:00Z",
                                 [](PersistedState& s) {
                                   // Cleared rather than set to the time of the check, because a
                                   // session begins with a reservation, not with a reset.
                                   s.session_start.reset();
                                   s.remaining = 100'000;
                                 }},
                      ResetsCase{"DailyCounterDue", "session_5h",
                                 [](PersistedState& s) {
                                   s.daily_budget = 1000;
                                   s.daily_used = 900;
                                   // The daily counter has its own boundary, apart from the
                                   // session window.
                                   s.daily_resets_at = at("2025-06-05T00:00:00Z");
                                 },
                                 "2025-06-05T08:00:00Z",
                                 [](PersistedState& s) {
                                   s.daily_used = 0;
                                   // The next boundary is the coming midnight, not 24 hours after
                                   // the check at 08:00. The remainder is left alone, since no
                                   // session is running.
                                   s.daily_resets_at = at("2025-06-06T00:00:00Z");
                                 }}),
    [](const auto& info) { return info.param.name; });

TEST_F(CapacityTest, TheClaudeSessionStartsWithTheFirstReservation) {
  const auto registry = open(std::string("claude_max"));
  // Opening a registry without files saves nothing; a file appears with the first change.
  EXPECT_FALSE(fs::exists(claude_file()));
  EXPECT_FALSE(fs::exists(gemini_file()));

  const auto claude = capacity_tracker_for_model(*registry, "claude-sonnet-4-6");
  // Moved after the registry was opened, so the start saved below can only come from the
  // reservation.
  clock.set("2025-06-04T10:15:30.5Z");
  ASSERT_TRUE(try_reserve_capacity(*claude, 1000));
  PersistedState saved = file_state(claude_file());
  EXPECT_EQ(saved.session_start, at("2025-06-04T10:15:30.5Z"));
  EXPECT_EQ(saved.next_reset_at, at("2025-06-04T15:15:30.5Z"));
  // The claude_max budget of 750,000 less the 1000 reserved.
  EXPECT_EQ(saved.remaining, 749'000);

  // One millisecond before the end at 15:15:30.5, so the start must not move.
  clock.set("2025-06-04T15:15:30.499Z");  // the same session
  ASSERT_TRUE(try_reserve_capacity(*claude, 1000));
  EXPECT_EQ(file_state(claude_file()).remaining, 748'000);
  EXPECT_EQ(file_state(claude_file()).session_start, at("2025-06-04T10:15:30.5Z"));

  clock.set("2025-06-04T15:15:30.5Z");  // a new session with the whole budget
  ASSERT_TRUE(try_reserve_capacity(*claude, 1000));
  saved = file_state(claude_file());
  EXPECT_EQ(saved.session_start, at("2025-06-04T15:15:30.5Z"));
  EXPECT_EQ(saved.remaining, 749'000);
  // Three reservations of 1000 on the same day: the new session restores the remainder but keeps
  // the daily count.
  EXPECT_EQ(saved.daily_used, 3000u);
  EXPECT_FALSE(fs::exists(gemini_file()));
}

TEST_F(CapacityTest, BudgetsFollowThePlanTypeUntilAFileExists) {
  struct Case {
    std::optional<std::string> plan;
    std::uint64_t claude;
  };
  // The plan is matched with regard to case, so "Claude_Max" gets the same default of 150,000 as
  // an unknown plan or none. The gemini budget does not depend on the plan.
  for (const auto& c : std::vector<Case>{{"claude_team", 1'000'000},
                                         {"claude_max", 750'000},
                                         {"Claude_Max", 150'000},
                                         {"pro", 150'000},
                                         {std::nullopt, 150'000}}) {
    // Opening leaves no file behind, so one plan's budget cannot carry over to the next case.
    const auto registry = open(c.plan);
    EXPECT_EQ(capacity_budget_tokens(*registry->trackers.at("claude")), c.claude);
    EXPECT_EQ(capacity_available_tokens(*registry->trackers.at("claude")), c.claude);
    EXPECT_EQ(capacity_budget_tokens(*registry->trackers.at("gemini")), 1'000'000u);
  }
  // Saves a state with the 750,000 budget. From then on the file wins over the plan, so reopening
  // as claude_team does not raise it to 1,000,000.
  mark_capacity_exhausted(*open(std::string("claude_max"))->trackers.at("claude"));
  const auto reopened = open(std::string("claude_team"));
  EXPECT_EQ(capacity_budget_tokens(*reopened->trackers.at("claude")), 750'000u);
  EXPECT_EQ(capacity_available_tokens(*reopened->trackers.at("claude")), 0u);
  EXPECT_EQ(capacity_used_tokens(*reopened->trackers.at("claude")), 750'000u);
}

TEST(CapacityTrackerForModel, GeminiOnlyForIdsThatBeginWithIt) {
  // Built by hand without files; the model field tells which of the two trackers came back.
  CapacityRegistry registry;
  registry.trackers.emplace("claude", std::make_shared<CapacityTracker>(
                                          "c", PersistedState{.model = "claude"}, util::now_utc));
  registry.trackers.emplace("gemini", std::make_shared<CapacityTracker>(
                                          "g", PersistedState{.model = "gemini"}, util::now_utc));
  for (const auto& [id, family] :
       std::vector<std::pair<std::string, std::string>>{{"gemini", "gemini"},
                                                        {"gemini-2.5-pro", "gemini"},
                                                        {"gemin", "claude"},
                                                        {"Gemini-2.5-pro", "claude"},
                                                        {"claude-sonnet-4-6", "claude"},
                                                        {"", "claude"}}) {
    const auto tracker = capacity_tracker_for_model(registry, id);
    // The prefix is compared with regard to case and must be complete: "gemin", "Gemini-2.5-pro"
    // and the empty id all fall back to claude.
    EXPECT_EQ(tracker->locked([](const PersistedState& state) { return state.model; }), family)
        << id;
  }
}

// Log lines of the capacity module, as JSON.
class CaptureSink final : public log::LineSink {
 public:
  void write_line(std::string_view line) override {
    // Log calls may come from several threads. A line that is not valid JSON makes the parser
    // throw here.
    std::scoped_lock lock(mutex_);
    lines_.push_back(nlohmann::json::parse(line));
  }
  // Hands out a copy, so callers can walk the lines without the lock.
  std::vector<nlohmann::json> lines() const {
    std::scoped_lock lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> lines_;
};

class CapacityFileTest : public CapacityTest {
 protected:
  void SetUp() override {
    // Logging is shared by the whole process, so what an earlier test installed is cleared before
    // this sink goes in.
    log::reset_logging_for_tests();
    log::LoggingOptions options;
    options.log = "info";
    options.filter_variable = std::nullopt;
    options.console_sink = sink_;
    log::install_logging(options);
  }
  void TearDown() override { log::reset_logging_for_tests(); }

  // The fields of the last event with this message.
  nlohmann::json event(std::string_view message) const {
    // Stays null when no line matches, so a comparison with one of its fields fails instead of
    // finding an old value.
    nlohmann::json found;
    for (const auto& line : sink_->lines()) {
      if (line["fields"]["message"] == message) {
        EXPECT_EQ(line["target"], "zembric_daemon::capacity");
        // Overwritten by each match, because a test that opens the registry several times logs the
        // same message each time and needs the newest.
        found = line["fields"];
      }
    }
    return found;
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(CapacityFileTest, AFileOfTheOtherFamilyIsReplacedByAFreshState) {
  // A valid state of the wrong family: the model name must cause the refusal, not the JSON.
  PersistedState claude_state = fresh_capacity_state("claude", 5, "daily", clock.now());
  test::write_file(gemini_file(), write_capacity_state_json(claude_state));
  const auto registry = open();
  const PersistedState gemini = state_of(*registry->trackers.at("gemini"));
  // Whole states can be compared because the clock stands still, which makes the reset times equal
  // too.
  EXPECT_EQ(gemini, fresh_capacity_state("gemini", 1'000'000, "daily", clock.now()));
  EXPECT_EQ(event("capacity file unreadable — starting fresh")["error"],
            "capacity file is for model 'claude' but daemon is configured for 'gemini'");
  EXPECT_EQ(event("no capacity file found — starting fresh")["model"], "claude");
}

TEST_F(CapacityFileTest, UnreadableFilesStartFreshAndNameTheReason) {
  // In turn: JSON cut off before its closing brace, required keys missing, and a negative budget.
  // A negative remainder, by contrast, is accepted.
  struct Case {
    std::string content;
    std::string error_prefix;
  };
  for (
      const auto& c : std::vector<Case>{
          {R"({"model": "gemini", "budget": 5)", "parsing capacity JSON: "},
          {R"({"model": "gemini", "remaining": 1})", "parsing capacity JSON: "},
          {R"({"model": "gemini", "budget": -1, "remaining": 1, "next_reset_at": "2025-06-05T00:00:00Z", "reset_window": "daily"})",
           "parsing capacity JSON: "}}) {
    test::write_file(gemini_file(), c.content);
    const auto registry = open();
    EXPECT_EQ(state_of(*registry->trackers.at("gemini")),
              fresh_capacity_state("gemini", 1'000'000, "daily", clock.now()));
    const std::string error = event("capacity file unreadable — starting fresh")["error"];
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
  }
  // The file has to go before a directory can take its path. The directory then makes the read
  // fail, which gives a reason other than a parse error.
  fs::remove(gemini_file());
  fs::create_directory(gemini_file());
  open();
  const std::string error = event("capacity file unreadable — starting fresh")["error"];
  EXPECT_EQ(error, "reading " + gemini_file().string() + ": Is a directory (os error 21)");
}

TEST_F(CapacityFileTest, OptionalKeysMayBeMissingAndNegativeRemainderCountsAsNone) {
  // The reset time 02:00+02:00 is midnight UTC, and the unknown key must be ignored.
  test::write_file(gemini_file(), R"({"model": "gemini", "budget": 2000, "remaining": -40,
      "next_reset_at": "2025-06-05T02:00:00+02:00", "reset_window": "daily", "unknown": [1]})");
  const auto tracker = open()->trackers.at("gemini");
  const PersistedState state = state_of(*tracker);
  EXPECT_EQ(state.daily_budget, std::nullopt);
  EXPECT_EQ(state.daily_used, 0u);
  EXPECT_EQ(state.daily_resets_at, std::nullopt);
  EXPECT_EQ(state.session_start, std::nullopt);
  EXPECT_EQ(state.reported_reset_at, std::nullopt);
  EXPECT_EQ(state.next_reset_at, at("2025-06-05T00:00:00Z"));
  EXPECT_EQ(capacity_available_tokens(*tracker), 0u);
  // A remainder of -40 counts as zero here, so the use is the whole budget of 2000 and not 2040.
  EXPECT_EQ(capacity_used_tokens(*tracker), 2000u);
  // The log keeps the stored value, while the functions above treat it as none.
  EXPECT_EQ(event("capacity state loaded from disk")["remaining"], -40);
}

TEST_F(CapacityFileTest, AChangedWindowReseedsTheState) {
  // The family is right and only the window differs, so this is the re-seeding path and not the
  // unreadable-file path.
  test::write_file(claude_file(), write_capacity_state_json(
                                      fresh_capacity_state("claude", 9, "daily", clock.now())));
  const auto tracker = open()->trackers.at("claude");
  // The budget of 9 goes as well: the whole state is replaced, not just its window.
  EXPECT_EQ(state_of(*tracker), fresh_capacity_state("claude", 150'000, "session_5h", clock.now()));
  const auto fields = event("capacity reset window changed — re-seeding to the intended window");
  EXPECT_EQ(fields["old_window"], "daily");
  EXPECT_EQ(fields["new_window"], "session_5h");
}

TEST_F(CapacityTest, DailyBudgetAppliesToEveryTrackerAndLimitsTheAvailableTokens) {
  const auto registry = open();
  // Saves each tracker at once, so both files exist before any reservation.
  set_daily_token_budget(*registry, 5000);
  for (const auto& path : {claude_file(), gemini_file()}) {
    const PersistedState saved = file_state(path);
    EXPECT_EQ(saved.daily_budget, 5000u);
    EXPECT_EQ(saved.daily_resets_at, at("2025-06-05T00:00:00Z"));
  }
  const auto gemini = registry->trackers.at("gemini");
  // The smaller of the window's 1,000,000 and the day's 5000.
  EXPECT_EQ(capacity_available_tokens(*gemini), 5000u);
  ASSERT_TRUE(try_reserve_capacity(*gemini, 4000));
  // The 2000 tokens of overuse go to the daily count only, so the window still holds 1,000,000 -
  // 4000 = 996,000.
  settle_capacity_reservation(*gemini, 4000, 6000);  // 6000 used today, above the budget
  // 5000 - 6000 must stop at zero instead of wrapping to a huge unsigned number.
  EXPECT_EQ(capacity_available_tokens(*gemini), 0u);
  EXPECT_EQ(capacity_daily_used(*gemini), 6000u);

  clock.set("2025-06-04T18:00:00Z");
  // Lifting the budget keeps the daily count and its reset time; the 996,000 left in the window
  // become available again.
  set_daily_token_budget(*registry, std::nullopt);
  EXPECT_EQ(capacity_daily_budget(*gemini), std::nullopt);
  EXPECT_EQ(file_state(gemini_file()).daily_resets_at, at("2025-06-05T00:00:00Z"));
  EXPECT_EQ(capacity_available_tokens(*gemini), 996'000u);
}

TEST_F(CapacityTest, TheResetTimeShownIsTheToolsForSessionsAndTheWindowsOtherwise) {
  const auto registry = open();
  const auto claude = registry->trackers.at("claude");
  // No session has started and the tool has reported nothing, so there is no time to show.
  EXPECT_EQ(capacity_reset_at(*claude), std::nullopt);
  set_reported_reset_at(*claude, at("2025-06-04T13:00:00Z"));
  EXPECT_EQ(capacity_reset_at(*claude), at("2025-06-04T13:00:00Z"));
  EXPECT_EQ(file_state(claude_file()).reported_reset_at, at("2025-06-04T13:00:00Z"));
  // A daily window has a fixed end, so it needs no report.
  EXPECT_EQ(capacity_reset_at(*registry->trackers.at("gemini")), at("2025-06-05T00:00:00Z"));
  EXPECT_EQ(capacity_reset_window(*claude), "session_5h");
}

// A scripted day of one donor, compared byte for byte with the file the
// service's own tools expect.
TEST_F(CapacityTest, TheFileMatchesTheGoldenLayout) {
  const auto registry = open(std::string("claude_max"));
  const auto claude = registry->trackers.at("claude");
  clock.set("2025-06-04T10:15:30.5Z");
  // Starts the session at a time with a fraction, which puts fractional timestamps into the
  // compared file.
  ASSERT_TRUE(try_reserve_capacity(*claude, 20'000));
  set_daily_token_budget(*registry, 500'000);
  // Returns 20,000 - 12,345 = 7655 tokens: the remainder goes from 730,000 to 737,655 and the
  // daily count to 12,345.
  settle_capacity_reservation(*claude, 20'000, 12'345);
  // Compares raw text, so a changed key order, spacing or number format fails even if the file
  // still parses.
  EXPECT_EQ(test::read_file(claude_file()),
            test::read_file(fs::path(ZEMBRIC_TEST_DATA_DIR) / "capacity-claude.golden.json"));
  EXPECT_EQ(file_state(claude_file()), state_of(*claude));
}

// Writes from many threads at once: the file always holds one whole state,
// and after the last write it holds the newest one.
TEST_F(CapacityTest, ConcurrentChangesLeaveTheNewestStateOnDisk) {
  const auto tracker = open()->trackers.at("gemini");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // A failed ASSERT leaves only this lambda, and the total below then comes out short. At
        // most 2000 tokens are reserved, so the window cannot run out.
        ASSERT_TRUE(try_reserve_capacity(*tracker, 10));
        settle_capacity_reservation(*tracker, 10, 7);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each pass keeps 7 of its 10 tokens, which makes 1400; a lost update would change the sum.
  EXPECT_EQ(capacity_daily_used(*tracker), 8u * 25u * 7u);
  EXPECT_EQ(file_state(gemini_file()), state_of(*tracker));
}

// A donor killed at any moment of its reservation loop leaves a file that
// reads back whole, with counters that add up: never a truncated file that
// would reset the budget.
TEST_F(CapacityTest, KillingTheProcessMidLoopNeverLeavesAnUnparsableFile) {
  // Up to 50 rounds; on a busy machine, where a round (a fork and a few
  // flushed writes) can take seconds, fewer, but never under 10.
  constexpr int kRounds = 50;
  constexpr int kLeastRounds = 10;
  constexpr auto kRoundsBudget = std::chrono::seconds(30);
  const auto started = std::chrono::steady_clock::now();
  pid_t last_child = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The time limit is checked only from the tenth round on, so a slow machine still does the
    // minimum.
    if (round >= kLeastRounds && std::chrono::steady_clock::now() - started > kRoundsBudget) break;
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      // The child reads the file left by the previous round, so the counters grow from round to
      // round.
      const auto tracker = open_capacity_registry(folder(), std::nullopt)->trackers.at("gemini");
      while (true) {
        // The child must leave through _exit, or it would go on running the parent's tests. The
        // codes 2 and 3 tell a refusal from a failed write.
        if (!try_reserve_capacity(*tracker, 1)) ::_exit(2);
        const char byte = 'r';
        if (::write(progress[1], &byte, 1) != 1) ::_exit(3);
      }
    }
    ::close(progress[1]);
    // Once the child is in its loop, kill it at a different point of it each
    // round: the delay spreads the kill over whole reservations, writes
    // included.
    char byte = 0;
    // Waits until one reservation has returned. If the child dies first, the read gets end of file
    // and fails here instead of hanging, as the parent has closed its write end.
    ASSERT_EQ(::read(progress[0], &byte, 1), 1);
    // Steps through 0 to 2999 microseconds: round 1 waits 397, round 7 waits 2779 and round 8
    // wraps to 176.
    std::this_thread::sleep_for(std::chrono::microseconds((round * 397) % 3000));
    ::kill(pid, SIGKILL);
    last_child = pid;
    int status = 0;
    // Reaps the child before the file is read, so no write can still be under way.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(progress[0]);
    // False if the child left by itself with code 2 or 3, in which case the round proved nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    const PersistedState saved = file_state(gemini_file());
    EXPECT_EQ(saved.model, "gemini");
    EXPECT_EQ(saved.budget, 1'000'000u);
    // Each reservation moves one token from the remainder to the daily count, so a state saved
    // half changed would break the sum.
    EXPECT_EQ(static_cast<std::uint64_t>(saved.remaining) + saved.daily_used, saved.budget);
    // Each round finishes at least one reservation, which is on disk before its byte is sent, so
    // the count cannot fall behind the round number.
    EXPECT_GE(saved.daily_used, static_cast<std::uint64_t>(round));
  }
  // What killed writers left behind is cleared at the next open; a live
  // writer's file stays.
  test::write_file(folder() / ("capacity-gemini.json." + std::to_string(last_child) + ".2.tmp"),
                   "{\n  \"model\"");
  // Named after this running process, unlike the file before it, whose process has been killed and
  // reaped.
  test::write_file(folder() / ("capacity-gemini.json." + std::to_string(::getpid()) + ".1.tmp"),
                   "in progress");
  open();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "capacity-gemini.json",
                       "capacity-gemini.json." + std::to_string(::getpid()) + ".1.tmp"}));
}

}  // namespace
}  // namespace zembric::account
