/*
 * Covers the private configuration folder that a claude run gets: seeded from the user's home,
 * named after the session or the task, and removed on request or once idle. The tests work on real
 * files below a temporary home and read back contents, permission bits and existence. The fixture
 * takes the variables that influence the decision out of play first, so a folder appears or not
 * because of what the test itself sets up.
 */
#include "runner/claude_isolation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_home.hpp"
#include "task_ids.hpp"

namespace zembric::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the nine permission bits. `info` starts zeroed, so a path that cannot be read yields 0 and
// fails the comparison instead of yielding a leftover value.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(StripClaudeJsonTest, DropsServersAndProjects) {
  // The result is compact with its keys sorted, so "z" before "a" comes back as "a" before "z". An
  // array has nothing to drop and is merely compacted, while text that does not parse gives no
  // value.
  EXPECT_EQ(strip_claude_json_for_seed(R"({"z":1,"projects":{},"mcpServers":{"x":{}},"a":[2]})"),
            R"({"a":[2],"z":1})");
  EXPECT_EQ(strip_claude_json_for_seed(" [1] "), "[1]");
  EXPECT_FALSE(strip_claude_json_for_seed("{nope"));
}

class ClaudeIsolationTest : public test::TempHomeTest {
 protected:
  // A login or switch left over from the developer's shell would change the results: with a token
  // set, the no-login case below would get a folder.
  test::ScopedEnv config_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  test::ScopedEnv disable_{"ZEMBRIC_DISABLE_CLAUDE_ISOLATION", std::nullopt};
  test::ScopedEnv key_{"ANTHROPIC_API_KEY", std::nullopt};
  test::ScopedEnv token_{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  test::ScopedEnv oauth_{"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt};
};

TEST_F(ClaudeIsolationTest, SeedsPrivateCopiesOutsideTheWorkFolder) {
  test::write_file(home() / ".claude.json", R"({"projects":{"/secret":{}},"theme":"dark"})");
  fs::create_directories(home() / ".claude");
  test::write_file(home() / ".claude" / ".credentials.json", "creds-1");
  const auto folder = prepare_claude_isolation(kTask, kSession);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, product_dir() / "claude-sessions" / kSession.to_string());
  EXPECT_EQ(test::read_file(*folder / ".claude.json"), R"({"theme":"dark"})");
  EXPECT_EQ(mode_of(*folder / ".credentials.json"), 0600u);
  EXPECT_EQ(mode_of(*folder), 0700u);

  // A later turn keeps the tool's own settings and takes fresh credentials.
  test::write_file(*folder / ".claude.json", "changed by the tool");
  test::write_file(home() / ".claude" / ".credentials.json", "creds-2");
  prepare_claude_isolation(kTask, kSession);
  EXPECT_EQ(test::read_file(*folder / ".claude.json"), "changed by the tool");
  EXPECT_EQ(test::read_file(*folder / ".credentials.json"), "creds-2");

  // Without a session the folder is named after the task, which lets the removal below find it
  // from the task id alone.
  const auto task_folder = prepare_claude_isolation(kTask, std::nullopt);
  ASSERT_TRUE(task_folder);
  EXPECT_EQ(task_folder->filename(), "task-" + kTask.to_string());
  remove_task_claude_config(kTask);
  EXPECT_FALSE(fs::exists(*task_folder));
}

TEST_F(ClaudeIsolationTest, NoAuthOrDisabledMeansNoIsolation) {
  EXPECT_FALSE(prepare_claude_isolation(kTask, kSession));
  {
    test::ScopedEnv oauth("CLAUDE_CODE_OAUTH_TOKEN", "t");
    EXPECT_TRUE(prepare_claude_isolation(kTask, kSession));
    // The variable counts by being present, even with an empty value. The login set above is still
    // in force, so it is this switch that makes the second call return nothing.
    test::ScopedEnv disabled("ZEMBRIC_DISABLE_CLAUDE_ISOLATION", "");
    EXPECT_FALSE(prepare_claude_isolation(kTask, kSession));
  }
}

TEST_F(ClaudeIsolationTest, SweepRemovesIdleFoldersOnly) {
  const auto sessions = product_dir() / "claude-sessions";
  // One time serves for the file stamps and the sweep, so the test does not depend on how long it
  // takes. A marker decides over the folder's own time: 1801 s idle goes and 1799 s stays,
  // although both folders look new. A marker in the future counts as expired. Without a marker the
  // folder's time decides, with a shorter grace: 10 s stays, 120 s goes.
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string name;
    std::optional<fs::file_time_type> marker;
    fs::file_time_type folder_time;
    bool kept;
  } cases[] = {
      {"old", now - 1801s, now, false},
      {"recent", now - 1799s, now, true},
      {"future", now + 60s, now, false},
      {"unmarked-new", std::nullopt, now - 10s, true},
      {"unmarked-old", std::nullopt, now - 120s, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(sessions / c.name);
    if (c.marker) {
      test::write_file(sessions / c.name / ".zembric-lastuse", "1");
      fs::last_write_time(sessions / c.name / ".zembric-lastuse", *c.marker);
    }
    // This has to come last, since creating the marker inside the folder sets the folder's
    // modification time to the present.
    fs::last_write_time(sessions / c.name, c.folder_time);
  }
  sweep_idle_claude_sessions(now);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(sessions / c.name), c.kept) << c.name;
}

}  // namespace
}  // namespace zembric::runner
