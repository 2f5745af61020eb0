#include "context/context_prefs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zembric::context {
namespace {

using test::LogCapture;

using test::read_file;
using test::write_file;

std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("context-prefs.json.unreadable-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

class ContextPrefsTest : public test::TempHomeTest {
 protected:
  std::filesystem::path file() const { return product_dir() / "context-prefs.json"; }
};

TEST_F(ContextPrefsTest, NoFileGivesDefaultsWithoutCreatingIt) {
  LogCapture logs;
  const auto prefs = load_context_prefs();
  EXPECT_EQ(prefs, default_context_prefs());
  EXPECT_EQ(prefs.version, "");
  EXPECT_EQ(effective_stance(prefs, "/p"), ContextStance::prompt);
  EXPECT_EQ(effective_filters(prefs, "/p"), ContextFilters{});
  EXPECT_FALSE(is_shape_approved(prefs, "/p", std::string(64, 'a')));
  EXPECT_TRUE(logs.contains("DEBUG", "context-prefs file absent — using defaults"));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ContextPrefsTest, SavedFileHasTheFixedLayout) {
  ContextPrefs prefs = default_context_prefs();
  ProjectEntry approved;
  approved.last_approved_at = util::parse_rfc3339("2025-05-01T09:30:12.3456789Z");
  approved.approved_shape_hash = std::string(64, 'a');
  approved.stance = ContextStance::strict;
  approved.filters.include_history = false;
  prefs.projects["/z"] = approved;
  prefs.projects["/a"] = ProjectEntry{};
  EXPECT_EQ(save_context_prefs(prefs), file());
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"version\": \"\",\n"
            "  \"default_stance\": \"prompt\",\n"
            "  \"projects\": {\n"
            "    \"/a\": {\n"
            "      \"filters\": {\n"
            "        \"include_claude_md\": true,\n"
            "        \"include_user_global_claude_md\": true,\n"
            "        \"include_agents_md\": true,\n"
            "        \"include_history\": true,\n"
            "        \"include_mcp_catalog\": true,\n"
            "        \"include_hook_catalog\": true,\n"
            "        \"include_skills\": true,\n"
            "        \"include_slash_commands\": true\n"
            "      }\n"
            "    },\n"
            "    \"/z\": {\n"
            "      \"last_approved_at\": \"2025-05-01T09:30:12.345678900Z\",\n"
            "      \"approved_shape_hash\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "      \"stance\": \"strict\",\n"
                "      \"filters\": {\n"
                "        \"include_claude_md\": true,\n"
                "        \"include_user_global_claude_md\": true,\n"
                "        \"include_agents_md\": true,\n"
                "        \"include_history\": false,\n"
                "        \"include_mcp_catalog\": true,\n"
                "        \"include_hook_catalog\": true,\n"
                "        \"include_skills\": true,\n"
                "        \"include_slash_commands\": true\n"
                "      }\n"
                "    }\n"
                "  }\n"
                "}");
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(load_context_prefs(), prefs);
}

TEST_F(ContextPrefsTest, ReadingFillsWhatIsMissingAndSkipsUnknownKeys) {
  write_file(file(),
             R"({"projects": {"/p": {"stance": null, "filters": {"include_skills": false},
                 "last_approved_at": "2025-05-01T11:30:12+02:00", "extra": 1}}, "other": [1]})");
  const auto prefs = load_context_prefs();
  EXPECT_EQ(prefs.version, "1.0");
  EXPECT_EQ(prefs.default_stance, ContextStance::prompt);
  const auto& entry = prefs.projects.at("/p");
  EXPECT_EQ(entry.stance, std::nullopt);
  EXPECT_EQ(entry.last_approved_at, util::parse_rfc3339("2025-05-01T09:30:12Z"));
  ContextFilters expected;
  expected.include_skills = false;
  EXPECT_EQ(entry.filters, expected);
}

TEST_F(ContextPrefsTest, UnusableFilesGiveDefaultsAndStayUntouched) {
  struct Case {
    const char* name;
    std::string text;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"stance in wrong case", R"({"projects":{"/p":{"stance":"Strict"}}})",
       "failed to parse context-prefs — using defaults"},
      {"repeated key", R"({"projects":{"/p":{},"/p":{}}})",
       "failed to parse context-prefs — using defaults"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "failed to parse context-prefs — using defaults"},
      {"truncated", R"({"version":"1.0","projects":{"/p":{"filt)",
       "failed to parse context-prefs — using defaults"},
      {"bad timestamp", R"({"projects":{"/p":{"last_approved_at":"yesterday"}}})",
       "failed to parse context-prefs — using defaults"},
      {"not UTF-8", "{\"version\":\"\xFF\"}", "failed to read context-prefs — using defaults"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.text);
    LogCapture logs;
    EXPECT_EQ(load_context_prefs(), default_context_prefs());
    EXPECT_TRUE(logs.contains("WARN", c.warning));
    EXPECT_EQ(read_file(file()), c.text);
  }
}

TEST_F(ContextPrefsTest, WritingOverAnUnusableFileSetsItAsideFirst) {
  const std::string damaged = R"({"projects":{"/keep":{"stance":"Strict"}}})";
  write_file(file(), damaged);
  LogCapture logs;
  update_context_prefs([](ContextPrefs& prefs) { prefs.projects["/new"] = ProjectEntry{}; });
  const auto aside = set_aside_files(product_dir());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), damaged);
  EXPECT_TRUE(logs.contains("WARN", "unreadable file set aside — starting from defaults"));
  const auto prefs = load_context_prefs();
  EXPECT_EQ(prefs.version, "");
  EXPECT_EQ(prefs.projects.size(), 1u);
  EXPECT_TRUE(prefs.projects.contains("/new"));
}

TEST_F(ContextPrefsTest, StanceFollowsTheEntryThenTheFileDefault) {
  ContextPrefs prefs = default_context_prefs();
  prefs.default_stance = ContextStance::strict;
  prefs.projects["/own"].stance = ContextStance::auto_approve;
  prefs.projects["/none"] = ProjectEntry{};
  EXPECT_EQ(effective_stance(prefs, "/own"), ContextStance::auto_approve);
  EXPECT_EQ(effective_stance(prefs, "/none"), ContextStance::strict);
  EXPECT_EQ(effective_stance(prefs, "/missing"), ContextStance::strict);
}

TEST_F(ContextPrefsTest, ApprovalCreatesAnEntryWithoutStanceAndLaterReplacesOnlyTheShape) {
  const std::string first(64, 'a');
  const std::string second(64, 'b');
  ContextPrefs prefs = default_context_prefs();
  const auto before = util::now_utc();
  record_shape_approval(prefs, "/p", first);
  auto entry = prefs.projects.at("/p");
  EXPECT_EQ(entry.stance, std::nullopt);
  EXPECT_EQ(entry.filters, ContextFilters{});
  EXPECT_GE(*entry.last_approved_at, before);
  EXPECT_TRUE(is_shape_approved(prefs, "/p", first));
  EXPECT_FALSE(is_shape_approved(prefs, "/p", std::string(64, 'A')));

  save_context_prefs(prefs);
  const auto saved = read_file(file());
  EXPECT_THAT(saved, testing::HasSubstr("\"last_approved_at\""));
  EXPECT_THAT(saved, testing::Not(testing::HasSubstr("\"stance\": \"")));

  prefs.projects["/p"].stance = ContextStance::strict;
  prefs.projects["/p"].filters.include_mcp_catalog = false;
  record_shape_approval(prefs, "/p", second);
  entry = prefs.projects.at("/p");
  EXPECT_EQ(entry.approved_shape_hash, second);
  EXPECT_EQ(entry.stance, ContextStance::strict);
  EXPECT_FALSE(entry.filters.include_mcp_catalog);
  EXPECT_FALSE(is_shape_approved(prefs, "/p", first));
}

TEST_F(ContextPrefsTest, ProjectKeyIsTheCanonicalFolderOrThePathAsGiven) {
  const auto real = home() / "Work" / "App";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, home() / "link");
  EXPECT_EQ(project_key_for_path(home() / "link"), std::filesystem::canonical(real).string());
  EXPECT_EQ(project_key_for_path(real / "." / ".." / "App"),
            std::filesystem::canonical(real).string());
  EXPECT_EQ(project_key_for_path("/no/such/Folder/"), "/no/such/Folder/");
  EXPECT_EQ(project_key_for_path("/no/such/\xFF"), "/no/such/\xEF\xBF\xBD");
}

TEST_F(ContextPrefsTest, ConcurrentWritersKeepEachOthersChanges) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([i] {
      update_context_prefs(
          [i](ContextPrefs& prefs) { prefs.projects["/p" + std::to_string(i)] = ProjectEntry{}; });
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(load_context_prefs().projects.size(), static_cast<std::size_t>(kWriters));
}

TEST_F(ContextPrefsTest, JsonValuesForTheShowCommand) {
  EXPECT_EQ(stance_to_json_value(ContextStance::auto_approve), "auto_approve");
  ContextFilters filters;
  filters.include_hook_catalog = false;
  const auto value = filters_to_json_value(filters);
  EXPECT_EQ(value.dump(),
            R"({"include_agents_md":true,"include_claude_md":true,"include_history":true,)"
            R"("include_hook_catalog":false,"include_mcp_catalog":true,"include_skills":true,)"
            R"("include_slash_commands":true,"include_user_global_claude_md":true})");
}

}  // namespace
}  // namespace zembric::context
