/*
 * Checks how a filter text is read and which log events the resulting filter lets through. Three
 * table-driven suites share the Probe type, which pairs an event's level and target with the
 * expected verdict. The first feeds well-formed texts to the lenient parser, the second feeds
 * partly bad texts to choose_filter and compares the notices, and the third weighs the environment
 * variable against the configured text. A new case is a new table row; the test bodies stay as
 * they are.
 */
#include "log/filter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembric::log {
namespace {

struct Probe {
  Level level;
  const char* target;
  // Shares its name with the free function passes(), which the first suite calls with two levels
  // and no target.
  bool passes;
};

struct FilterCase {
  const char* name;
  const char* text;
  std::vector<Probe> probes;
};

// GoogleTest finds this overload through the type's namespace and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.name;
}

class FilterDecisionTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterDecisionTest, DecidesPerLevelAndTarget) {
  const auto& c = GetParam();
  std::vector<std::string> skipped;
  // The callback receives each directive the parser rejects; its second argument is not needed
  // here.
  const Filter filter = Filter::parse_lenient(
      c.text,
      [&](std::string_view directive, std::string_view) { skipped.emplace_back(directive); });
  // The texts in this suite are all meant to be valid, so a mistyped row fails here and not just
  // through a puzzling verdict.
  EXPECT_THAT(skipped, ::testing::IsEmpty());
  for (const auto& probe : c.probes) {
    EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.passes)
        << "level " << level_name(probe.level) << ", target " << probe.target;
    // The fast rejection must never reject what the filter lets through.
    if (probe.passes) EXPECT_TRUE(passes(probe.level, filter.most_verbose()));
  }
}

using L = Level;
constexpr const char* kBridge = "zembric_daemon::mcp_bridge";

// In the whole-segments row, mcp_bridge_agent begins with the same letters as mcp_bridge but is a
// different segment, so it falls back to the bare "warn" and its trace event is refused. In the
// longest-target row, mode::user takes "trace" from the longer match although
// "zembric_daemon=warn" comes later, and zembric_other, matching neither, gets the bare "debug".
// Without a bare level, targets that match nothing still pass errors.
INSTANTIATE_TEST_SUITE_P(
    Texts, FilterDecisionTest,
    ::testing::Values(
        FilterCase{"bare_info",
                   "info",
                   {{L::debug, kBridge, false}, {L::info, kBridge, true}, {L::error, "x", true}}},
        FilterCase{
            "empty_text_keeps_errors", "", {{L::warn, kBridge, false}, {L::error, kBridge, true}}},
        FilterCase{"off_silences_errors", "off", {{L::error, kBridge, false}}},
        FilterCase{"level_in_any_case", "WaRn", {{L::info, "x", false}, {L::warn, "x", true}}},
        FilterCase{"target_matches_by_whole_segments",
                   "warn,zembric_daemon::mcp_bridge=trace",
                   {{L::trace, "zembric_daemon::mcp_bridge", true},
                    {L::trace, "zembric_daemon::mcp_bridge::tools", true},
                    {L::trace, "zembric_daemon::mcp_bridge_agent", false},
                    {L::info, "zembric_daemon", false},
                    {L::warn, "zembric_daemon::mode", true}}},
        FilterCase{"longest_target_wins_regardless_of_order",
                   "zembric_daemon::mode=trace,debug,zembric_daemon=warn",
                   {{L::trace, "zembric_daemon::mode::user", true},
                    {L::info, "zembric_daemon::logging", false},
                    {L::warn, "zembric_daemon", true},
                    {L::debug, "zembric_other", true},
                    {L::trace, "zembric_other", false}}},
        FilterCase{"targets_only_fall_back_to_errors",
                   "zembric_daemon=info",
                   {{L::info, "zembric_daemon", true},
                    {L::warn, "other", false},
                    {L::error, "other", true}}},
        FilterCase{"target_off_beats_bare_level",
                   "zembric_daemon=off,trace",
                   {{L::error, "zembric_daemon::x", false}, {L::trace, "other", true}}},
        FilterCase{
            "later_bare_level_wins", "info,warn", {{L::info, "x", false}, {L::warn, "x", true}}},
        FilterCase{"later_directive_for_same_target_wins",
                   "zembric_daemon=debug,zembric_daemon=error",
                   {{L::warn, "zembric_daemon", false}, {L::error, "zembric_daemon", true}}},
        FilterCase{"spaces_and_empty_directives_ignored",
                   " info , zembric_daemon = TRACE ,,",
                   {{L::trace, "zembric_daemon", true}, {L::debug, "other", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pairs a text containing bad directives with the exact notices expected, in order, and one probe
// showing what the remaining directives decide.
struct SkipCase {
  const char* text;
  std::vector<std::string> notices;
  Probe still_applies;
};

class LenientSkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(LenientSkipTest, ReportsEachBadDirectiveAndKeepsTheRest) {
  const auto& c = GetParam();
  std::vector<std::string> notices;
  // No variable is given, so the configured text alone decides and its bad directives are reported
  // one by one.
  const Filter filter = choose_filter(std::nullopt, c.text,
                                      [&](std::string_view line) { notices.emplace_back(line); });
  EXPECT_EQ(notices, c.notices);
  EXPECT_EQ(filter.enabled(c.still_applies.level, c.still_applies.target), c.still_applies.passes);
}

// The common ending of the notices about an unknown level, kept in one place because three rows
// need it.
constexpr const char* kLevels = "expected one of `trace`, `debug`, `info`, `warn`, `error`, `off`";

// "a=b=c" is split at the first "=", so the level it complains about is "b=c". "inf" leaves no
// usable directive, and the filter falls back to errors alone, refusing info. In the last row four
// directives are dropped and "warn" remains, so info for zembric_daemon is refused even though a
// malformed directive asked for it.
INSTANTIATE_TEST_SUITE_P(
    Texts, LenientSkipTest,
    ::testing::Values(
        SkipCase{"warn,bogus",
                 {std::string("ignoring `bogus`: invalid level `bogus`, ") + kLevels},
                 {Level::warn, "x", true}},
        SkipCase{"inf",
                 {std::string("ignoring `inf`: invalid level `inf`, ") + kLevels},
                 {Level::info, "x", false}},
        SkipCase{"=info,debug",
                 {"ignoring `=info`: missing target before `=`"},
                 {Level::debug, "x", true}},
        SkipCase{"zembric_daemon=,info",
                 {"ignoring `zembric_daemon=`: missing level after `=`"},
                 {Level::debug, "zembric_daemon", false}},
        SkipCase{"a=b=c",
                 {std::string("ignoring `a=b=c`: invalid level `b=c`, ") + kLevels},
                 {Level::warn, "a", false}},
        SkipCase{"zembric daemon=info,zembric_daemon::=info,a:b=info,x[span]=debug,warn",
                 {"ignoring `zembric daemon=info`: invalid target `zembric daemon`, expected a "
                  "module path such as `zembric_daemon::mode`",
                  "ignoring `zembric_daemon::=info`: invalid target `zembric_daemon::`, expected "
                  "a module path such as `zembric_daemon::mode`",
                  "ignoring `a:b=info`: invalid target `a:b`, expected a module path such as "
                  "`zembric_daemon::mode`",
                  "ignoring `x[span]=debug`: invalid target `x[span]`, expected a module path "
                  "such as `zembric_daemon::mode`"},
                 {Level::info, "zembric_daemon", false}}));

struct ChoiceCase {
  const char* name;
  // nullopt stands for an unset variable, which the table keeps apart from one that is set but
  // blank.
  std::optional<std::string> variable;
  const char* log_text;
  std::vector<Probe> probes;
  // Just the number of notices; their wording is covered by the suite above.
  std::size_t notices;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.name;
}

class FilterChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

// The two sources are held to different rules: a single bad directive discards the whole variable
// without a notice, while the configured text loses only the bad directive and reports it.
TEST_P(FilterChoiceTest, VariableIsUsedOnlyWhenWhollyValid) {
  const auto& c = GetParam();
  std::vector<std::string> notices;
  const Filter filter = choose_filter(c.variable, c.log_text,
                                      [&](std::string_view line) { notices.emplace_back(line); });
  for (const auto& probe : c.probes) {
    EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.passes)
        << "level " << level_name(probe.level);
  }
  EXPECT_EQ(notices.size(), c.notices);
}

// With the variable "debug,bogus" and the text "warn", info is refused: had the valid "debug" part
// been kept, it would have passed. The byte 0xff cannot occur in UTF-8, so that variable is
// discarded as a whole too. The last row puts the same kind of mistake in the configured text,
// where "info" survives and one notice is given.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterChoiceTest,
    ::testing::Values(
        ChoiceCase{"variable_beats_log", "debug", "warn", {{Level::debug, "x", true}}, 0},
        ChoiceCase{"log_text_not_parsed_when_variable_used",
                   "info",
                   "bogus",
                   {{Level::info, "x", true}},
                   0},
        ChoiceCase{"one_bad_directive_discards_variable_silently",
                   "debug,bogus",
                   "warn",
                   {{Level::info, "x", false}, {Level::warn, "x", true}},
                   0},
        ChoiceCase{"invalid_utf8_discards_variable",
                   std::string("debug,zembric_daemon=trace\xff"),
                   "warn",
                   {{Level::info, "x", false}},
                   0},
        ChoiceCase{"blank_variable_counts_as_unset",
                   " ",
                   "warn",
                   {{Level::warn, "x", true}, {Level::info, "x", false}},
                   0},
        ChoiceCase{"unset_variable_uses_log_leniently",
                   std::nullopt,
                   "info,bogus",
                   {{Level::info, "x", true}},
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembric::log
