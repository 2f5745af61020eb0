#include "mcp/hook_registry.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace zembric::mcp {
namespace {

class HookRegistryTest : public test::TempHomeTest {
 protected:
  std::filesystem::path file() const { return product_dir() / "hook-registry.json"; }
  void write(std::string_view text) {
    std::filesystem::create_directories(product_dir());
    test::write_file(file(), text);
  }
  static LocalHook hook(std::string command, util::Timestamp seen) {
    return {compute_hook_id("PreToolUse", "Bash", command),
            "PreToolUse",
            "Bash",
            command,
            3000,
            seen,
            seen};
  }
};

TEST_F(HookRegistryTest, HookIdsAreVersion5InTheFixedNamespace) {
  const auto id = compute_hook_id("PreToolUse", "Bash", "echo hi");
  EXPECT_EQ(id.version(), 5);
  EXPECT_EQ(id, util::Uuid::v5(util::Uuid::parse("1b8e9d54-2a36-4c1c-9c1b-2c66f5f0fbe5"),
                               "PreToolUse:Bash:echo hi"));
  EXPECT_NE(id, compute_hook_id("PreToolUse", "bash", "echo hi"));
}

TEST_F(HookRegistryTest, LoadFallsBackToEmpty) {
  EXPECT_EQ(load_hook_registry(), empty_hook_registry());
  const std::string_view unusable[] = {
      "",
      "not json",
      R"({"hooks":null})",
      R"({"version":"1","version":"2"})",
      R"({"hooks":{"k":{"hook_id":"x","event":"e","matcher":"m","command":"c",)"
      R"("first_seen_at":"2026-01-01T00:00:00Z","last_seen_at":"2026-01-01T00:00:00Z"}}})",
      R"({"hooks":{"k":{"hook_id":"1b8e9d54-2a36-4c1c-9c1b-2c66f5f0fbe5","event":"e",)"
      R"("matcher":"m","first_seen_at":"2026-01-01T00:00:00Z","last_seen_at":"2026-01-01T00:00:00Z"}}})"};
  for (const auto text : unusable) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(load_hook_registry(), empty_hook_registry());
  }
  write("{}");
  EXPECT_EQ(load_hook_registry().version, "1.0");
}

TEST_F(HookRegistryTest, ReadsEntriesUnderTheirKeysWithDefaults) {
  write(
      R"({"version":"1.0","hooks":{"key-as-written":{"hook_id":"1b8e9d54-2a36-4c1c-9c1b-2c66f5f0fbe5",)"
      R"("event":"PreToolUse","matcher":"*","command":"true",)"
      R"("first_seen_at":"2026-01-01T01:00:00+01:00","last_seen_at":"2026-01-01T00:00:00.5Z"}}})");
  const auto registry = load_hook_registry();
  ASSERT_EQ(registry.hooks.size(), 1u);
  const auto& entry = registry.hooks.at("key-as-written");
  EXPECT_EQ(entry.timeout_ms, 5000u);
  EXPECT_EQ(entry.first_seen_at, util::parse_rfc3339("2026-01-01T00:00:00Z"));
}

TEST_F(HookRegistryTest, MergeKeepsFirstSeenAndSaveRoundTrips) {
  const auto early = util::parse_rfc3339("2026-01-01T00:00:00Z");
  const auto late = util::parse_rfc3339("2026-02-01T00:00:00.25Z");
  auto registry = empty_hook_registry();
  merge_hooks_into_registry(registry, {hook("a", early)});
  auto again = hook("a", late);
  again.timeout_ms = 9000;
  merge_hooks_into_registry(registry, {again, hook("b", late)});
  const auto& a = registry.hooks.at(again.hook_id.to_string());
  EXPECT_EQ(a.first_seen_at, early);
  EXPECT_EQ(a.last_seen_at, late);
  EXPECT_EQ(a.timeout_ms, 9000u);

  save_hook_registry(registry);
  EXPECT_EQ(load_hook_registry(), registry);
  EXPECT_NE(test::read_file(file()).find("\"last_seen_at\": \"2026-02-01T00:00:00.250Z\""),
            std::string::npos);

  save_hook_registry(empty_hook_registry());
  EXPECT_EQ(test::read_file(file()), "{\n  \"version\": \"\",\n  \"hooks\": {}\n}");
}

TEST_F(HookRegistryTest, PublicEntryCarriesNoCommand) {
  const auto local = hook("secret-command", util::parse_rfc3339("2026-01-01T00:00:00Z"));
  const auto entry = hook_entry_from_local_hook(local);
  EXPECT_EQ(entry.hook_id, local.hook_id);
  EXPECT_EQ(entry.timeout_ms, 3000u);
  EXPECT_FALSE(entry.description);
}

}  // namespace
}  // namespace zembric::mcp
