/*
 * Checks the pure parts of the heartbeat: the delay before the next beat, version comparison,
 * decoding of the service's answer, the capacity list and the JSON text of a request. No service
 * is contacted; only the capacity tests touch the disk, through a registry in a temporary home.
 * The cases concentrate on limits and malformed input, where a wrong result would otherwise pass
 * unnoticed.
 */
#include "account/heartbeat_records.hpp"

#include <gtest/gtest.h>

#include "json/io.hpp"
#include "support/temp_home.hpp"

namespace zembric::account {
namespace {

using namespace std::chrono_literals;

TEST(HeartbeatDelay, AtLeastTenSeconds) {
  // Anything below ten seconds is raised to ten, so an answer of 0 cannot make the daemon beat
  // without pause.
  EXPECT_EQ(next_heartbeat_delay(0), 10s);
  EXPECT_EQ(next_heartbeat_delay(10), 10s);
  EXPECT_EQ(next_heartbeat_delay(11), 11s);
  EXPECT_EQ(next_heartbeat_delay(3600), 3600s);
  // A plain conversion of this value to the signed seconds type would turn negative. The check
  // asks only for a long delay and leaves the exact cap open.
  EXPECT_GT(next_heartbeat_delay(UINT64_MAX), 3600s);
}

struct VersionCase {
  std::string target;
  bool newer;
};

class NewerVersionTest : public ::testing::TestWithParam<VersionCase> {};

// The other side of the comparison is the version of the build itself. The rows assume 0.4.15 and
// have to move along with it.
TEST_P(NewerVersionTest, ComparesAgainstThisBuild) {
  EXPECT_EQ(is_newer_version(GetParam().target), GetParam().newer) << GetParam().target;
}

// A version counts as newer only if its three numbers are greater, so a suffix on the same version
// does not help. "0.4" has no third part and stays below 0.4.15. Blanks and a small "v" in front
// are dropped, a capital "V" is not. The last row has a third part too large for 64 bits, which
// counts as 0 and gives 0.4.0.
INSTANTIATE_TEST_SUITE_P(Cases, NewerVersionTest,
                         ::testing::Values(VersionCase{"0.4.15", false},
                                           VersionCase{"0.4.15-rc1", false},
                                           VersionCase{"0.4", false}, VersionCase{"V1.0.0", false},
                                           VersionCase{"not a version", false},
                                           VersionCase{"0.4.16", true}, VersionCase{"0.5.0", true},
                                           VersionCase{" v1.0.0 ", true},
                                           VersionCase{"0.4.99999999999999999999999", false}));

TEST(VersionTriple, PartsAfterTheThirdAreIgnored) {
  EXPECT_EQ(parse_version_triple("1.2.3.4"), (VersionTriple{1, 2, 3}));
  // All leading "v"s go, "x" is not a number and becomes 0, and "7+build" is cut to 7.
  EXPECT_EQ(parse_version_triple("vv2.x.7+build"), (VersionTriple{2, 0, 7}));
  EXPECT_EQ(parse_version_component("18446744073709551615"), UINT64_MAX);
  // One more than the largest 64-bit value gives 0, not the maximum, so an absurd number never
  // looks like an update.
  EXPECT_EQ(parse_version_component("18446744073709551616"), 0u);
}

TEST(HeartbeatAnswer, RequiredKeysAndExtras) {
  // The unknown key "extra" is ignored, a null servedModels reads as absent, and a quiet hour of
  // -1 is kept as sent instead of being rejected.
  const auto answer = decode_heartbeat_answer(
      R"({"profileId":"0b5a3c1e-2f4d-4e6a-9b8c-7d6e5f4a3b2c","lastHeartbeatAt":"t",)"
      R"("snapshotsRecorded":3,"nextHeartbeatSeconds":11,"extra":true,"settings":)"
      R"({"maxConcurrentTotal":2,"excludedCategories":["x"],"quietHoursStart":-1,"servedModels":null}})");
  EXPECT_EQ(answer.nextHeartbeatSeconds, 11u);
  ASSERT_TRUE(answer.settings);
  EXPECT_EQ(answer.settings->quietHoursStart, -1);
  EXPECT_FALSE(answer.settings->servedModels);
  EXPECT_FALSE(answer.evicted.value_or(false));
  // In order: profileId missing, a negative delay, evicted given as null although it may be left
  // out, the same key twice, and an empty text.
  for (const char* bad :
       {R"({"lastHeartbeatAt":"t","snapshotsRecorded":3,"nextHeartbeatSeconds":11})",
        R"({"profileId":"0b5a3c1e-2f4d-4e6a-9b8c-7d6e5f4a3b2c","lastHeartbeatAt":"t",)"
        R"("snapshotsRecorded":3,"nextHeartbeatSeconds":-1})",
        R"({"profileId":"0b5a3c1e-2f4d-4e6a-9b8c-7d6e5f4a3b2c","lastHeartbeatAt":"t",)"
        R"("snapshotsRecorded":3,"nextHeartbeatSeconds":1,"evicted":null})",
        R"({"profileId":"0b5a3c1e-2f4d-4e6a-9b8c-7d6e5f4a3b2c","lastHeartbeatAt":"t",)"
        R"("snapshotsRecorded":3,"nextHeartbeatSeconds":1,"nextHeartbeatSeconds":2})",
        ""}) {
    EXPECT_ANY_THROW(decode_heartbeat_answer(bad)) << bad;
  }
}

class CapacityEntriesTest : public test::TempHomeTest {
 protected:
  std::shared_ptr<CapacityRegistry> registry =
      open_capacity_registry(home() / "capacity", std::nullopt);
};

TEST_F(CapacityEntriesTest, OnlyModelsWithAnInstalledCliAndTheCountInTheFirst) {
  const std::vector<std::string> served{"gemini-2.5-pro", "claude-sonnet-4-6", "claude-opus-4"};
  const std::vector<std::string> installed{"claude"};
  EXPECT_EQ(served_models_without_installed_cli(served, installed),
            std::vector<std::string>{"gemini-2.5-pro"});
  // The last two arguments are the tasks in use and the limit. The 3 is booked on the first entry
  // alone, so adding up the entries gives 3 and not 6, while the limit of 4 goes into an entry
  // unchanged.
  const auto entries = served_model_capacity_entries(served, installed, *registry, 3, 4);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].model, "claude-sonnet-4-6");
  EXPECT_EQ(entries[0].concurrentInUse, 3);
  EXPECT_EQ(entries[1].concurrentInUse, 0);
  EXPECT_EQ(entries[1].budgetTokens, entries[0].budgetTokens);
  EXPECT_EQ(entries[0].maxConcurrent, 4);
  // Without an installed CLI no served model can run, so nothing is advertised.
  EXPECT_TRUE(served_model_capacity_entries(served, {}, *registry, 3, 4).empty());
}

TEST(HeartbeatBody, KeysInOrderAndAbsentPlanLeftOut) {
  HeartbeatRequest body{.status = "WORKING",
                        .concurrentInUseTotal = 1,
                        .capacity = {CapacityEntry{.model = "claude-sonnet-4-6",
                                                   .remainingTokens = 5,
                                                   .usedTokens = 1,
                                                   .budgetTokens = 6,
                                                   .dailyLimitTokens = 0,
                                                   .dailyUsedTokens = 1,
                                                   .concurrentInUse = 1,
                                                   .maxConcurrent = 2,
                                                   .resetWindow = "session_5h",
                                                   .nextResetAt = std::nullopt}},
                        .clientVersion = "0.4.15",
                        .uptimeSeconds = 7,
                        .planType = std::nullopt,
                        .installedClis = {"claude"},
                        .instanceId = "id",
                        .instanceStartedAtEpochMs = 9};
  // Comparing the text fixes the key order as well. planType and nextResetAt have no value here
  // and have to be left out entirely, not written as null.
  EXPECT_EQ(
      json::write_text(body),
      R"({"status":"WORKING","concurrentInUseTotal":1,"capacity":[{"model":"claude-sonnet-4-6",)"
      R"("remainingTokens":5,"usedTokens":1,"budgetTokens":6,"dailyLimitTokens":0,)"
      R"("dailyUsedTokens":1,"concurrentInUse":1,"maxConcurrent":2,"resetWindow":"session_5h"}],)"
      R"("clientVersion":"0.4.15","uptimeSeconds":7,"installedClis":["claude"],"instanceId":"id",)"
      R"("instanceStartedAtEpochMs":9})");
}

}  // namespace
}  // namespace zembric::account
