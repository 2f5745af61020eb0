/*
 * Runs whole tasks through execute_task, with a shell script named claude first on PATH in place
 * of the real tool. A test installs the script, builds a task with a sealed or plain prompt,
 * drives the coroutine to its end, and then compares the outcome with what the script logged about
 * its arguments, folder and environment. The sink and the task state are shared with the task by
 * pointer, so the test can see what a run left in them. The remaining tests check the work folders
 * themselves, under a temporary TMPDIR: how old ones are swept and when a parent folder is
 * refused.
 */
#include "runner/execute_task.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/sealed_contents.hpp"
#include "runner/work_folder.hpp"
#include "runner_fakes.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "task_ids.hpp"
#include "util/base64.hpp"

namespace zembric::runner {
namespace {

namespace fs = std::filesystem;

// A fake claude that records its arguments, working folder and environment
// in `log_dir`, then answers as `answer` says.
class ExecuteTaskTest : public test::TempHomeTest {
 protected:
  // `args`, `cwd`, `mode` and `env` are overwritten by each run and so describe the last one,
  // while `files` is appended to and covers a retry as well. The script drains its input first, so
  // the prompt can be written in full. `answer` comes last and decides the exit status; as a
  // format argument it may hold JSON braces, which would need doubling in the template.
  void install_claude(std::string_view answer) {
    const auto path = bin_.path() / "claude";
    test::write_file(path, fmt::format(R"(#!/bin/sh
cat > /dev/null
printf '%s\n' "$@" > {0}/args
pwd > {0}/cwd
stat -c %a . > {0}/mode
env > {0}/env
for a in "$@"; do [ -f "$a" ] && echo "$a" >> {0}/files; done
{1}
)",
                                       logs_.path().string(), answer));
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string logged(std::string_view name) { return test::read_file(logs_.path() / name); }

  // With a session the prompt travels in a sealed envelope that can also carry a context bundle.
  // Without one it is just base64url text and `bundle` is ignored.
  AssignedTask task(std::shared_ptr<const protocol::EnvelopeSealer> session,
                    std::optional<protocol::ContextBundle> bundle) {
    AssignedTask t;
    t.assignment.task_id = kTask;
    t.assignment.model = "opus";
    t.assignment.cli_binary = "claude";
    t.choice = {"opus", ModelTool::claude};
    t.relay_tx = sink;
    t.state = state;
    t.session = session;
    if (session) {
      protocol::TaskEnvelope envelope;
      envelope.task_id = kTask;
      envelope.prompt = "question";
      envelope.context_bundle = std::move(bundle);
      t.assignment.encrypted_envelope = protocol::seal_record(envelope, *session);
    } else {
      t.assignment.encrypted_envelope = util::encode_base64url(std::string_view("question"));
    }
    return t;
  }

  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<testing::MemoryTaskState> state = std::make_shared<testing::MemoryTaskState>();
  test::TempDir bin_;
  test::TempDir logs_;
  test::TempDir tmp_;
  // Members are initialised in declaration order, so the guards that read `bin_` and `tmp_` have
  // to stay below those folders. The system folders remain on PATH because the script needs cat,
  // stat and env.
  test::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  // Gives the search for "ZEMBRIC_" in the logged environment something to find if the daemon's
  // variables were passed on.
  test::ScopedEnv secret_{"ZEMBRIC_ADMIN_SECRET", "do-not-leak"};
  test::ScopedEnv key_{"ANTHROPIC_API_KEY", "key-1"};
};

TEST_F(ExecuteTaskTest, PlainTaskRunsInAPrivateFolderAndCleansUp) {
  install_claude(R"(echo '{"result":"the answer","usage":{"input_tokens":9,"output_tokens":4}}')");
  const auto plain = task(nullptr, std::nullopt);
  const auto outcome = test::run_task([&] { return execute_task(plain); });
  EXPECT_EQ(outcome.output, "the answer");
  EXPECT_EQ(outcome.prompt_tokens, 9u);
  EXPECT_EQ(outcome.exit_code, 0);

  // pwd ends its line with a newline, which has to go before the text can serve as a path.
  const fs::path cwd = logged("cwd").substr(0, logged("cwd").size() - 1);
  EXPECT_EQ(cwd.filename(), "zembric-task-" + kTask.to_string());
  EXPECT_EQ(cwd.parent_path(), work_folder_parent());
  // The mode comes from the script's log because the folder no longer exists once the run has
  // returned.
  EXPECT_EQ(logged("mode"), "700\n");
  EXPECT_FALSE(fs::exists(cwd));
  EXPECT_EQ(fs::status(cwd.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(logged("env").find("ZEMBRIC_"), std::string::npos);
  EXPECT_NE(logged("args").find("dontAsk"), std::string::npos);
  EXPECT_EQ(logged("args").find("bypassPermissions"), std::string::npos);
  EXPECT_EQ(logged("args").find("--mcp-config"), std::string::npos);
  // This task has no MCP catalog, so no configuration file may remain in the product folder under
  // any name that starts with "mcp-".
  for (const auto& entry : fs::directory_iterator(product_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("mcp-")) << entry.path();
  }
}

// A chat turn whose tool session is gone: one cold run with the bundle's
// context, and the new session remembered.
TEST_F(ExecuteTaskTest, StaleResumeRetriesColdOnce) {
  // The spaces around `$*` make the pattern match a whole argument, wherever it stands. A run with
  // --resume fails with the message of a lost session; a run without it answers under the session
  // "new".
  install_claude(R"(case " $* " in *" --resume "*) echo "No conversation found" >&2; exit 1 ;; esac
echo '{"type":"assistant","session_id":"new","message":{"content":[{"type":"text","text":"hi"}]}}')");
  protocol::ContextBundle bundle;
  bundle.session_id = kSession;
  bundle.system_instructions.claude_md = "rules";
  bundle.conversation_history.push_back({"user", "before", std::nullopt, std::nullopt});
  // One empty entry is enough for the run to get an MCP configuration and the mcp__zembric
  // permission checked below.
  bundle.mcp_catalog.push_back({});
  // A remembered tool session makes the first run a resume; without this entry there would be no
  // stale session to recover from.
  state->cli_sessions[kSession] = "old";
  const auto session = testing::test_session();
  const auto turn = task(session, bundle);
  const auto outcome = test::run_task([&] { return execute_task(turn); });
  EXPECT_EQ(outcome.output, "hi");
  EXPECT_EQ(state->cli_sessions.at(kSession), "new");
  const auto args = logged("args");
  EXPECT_EQ(args.find("--resume"), std::string::npos);  // the last run was cold
  EXPECT_NE(args.find("--append-system-prompt-file"), std::string::npos);
  EXPECT_NE(args.find("mcp__zembric"), std::string::npos);
  // The MCP configuration existed for the run and is gone now.
  const auto files = logged("files");
  EXPECT_NE(files.find("mcp-" + kTask.to_string() + ".json"), std::string::npos);
  EXPECT_FALSE(fs::exists(product_dir() / ("mcp-" + kTask.to_string() + ".json")));
  EXPECT_TRUE(state->mcp.empty());
  EXPECT_TRUE(state->hooks.empty());
  // Comparing the whole list also catches a second entry: the retry belongs to the same task and
  // must not end it twice.
  EXPECT_EQ(state->ended, std::vector<util::Uuid>{kTask});
  // The claude configuration is the session's, outside the work folder.
  EXPECT_NE(logged("env").find("CLAUDE_CONFIG_DIR=" + (product_dir() / "claude-sessions").string()),
            std::string::npos);
}

// Folders left by runs that ended without their clean-up go once they are
// old; those of tasks running here, and recent ones, stay.
TEST_F(ExecuteTaskTest, SweepSparesRunningAndRecentFolders) {
  using namespace std::chrono_literals;
  const auto now = fs::file_time_type::clock::now();
  // This folder is made as 3 hours old as "zembric-task-old", so age cannot be why it stays. What
  // differs is that create_work_folder made it for a task that has not been cleaned up yet.
  const auto running = create_work_folder(kTask);
  fs::last_write_time(running, now - 3h);
  const struct {
    std::string_view name;
    fs::file_time_type changed;
    bool kept;
  } cases[] = {
      {"zembric-task-old", now - 3h, false},
      {"zembric-task-recent", now - 1h, true},
  };
  for (const auto& c : cases) {
    // The inner folder means the sweep has to delete recursively. It is created before the time is
    // set, because adding an entry would renew the parent's modification time.
    fs::create_directories(work_folder_parent() / c.name / "inner");
    fs::last_write_time(work_folder_parent() / c.name, c.changed);
  }
  sweep_work_folders(now, kWorkFolderGrace);
  EXPECT_TRUE(fs::exists(running));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(work_folder_parent() / c.name), c.kept) << c.name;
  }
  remove_work_folder(running, kTask);
  EXPECT_FALSE(fs::exists(running));
}

TEST_F(ExecuteTaskTest, ForeignParentIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  // The path has to equal the parent that execute_task works out from TMPDIR and the user id, or
  // the run would create its own parent and succeed.
  const auto parent = tmp_.path() / fmt::format("zembric-tasks-{}", ::getuid());
  fs::create_directories(parent);
  ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  install_claude("echo never");
  const auto plain = task(nullptr, std::nullopt);
  const auto error = test::failure_of([&] { return execute_task(plain); });
  ASSERT_TRUE(error);
  EXPECT_EQ(util::error_chain(error).front(), "creating isolated task work directory");
  // The script writes `args` as soon as it runs, so a missing file shows that the refusal came
  // before the tool was started.
  EXPECT_FALSE(fs::exists(logs_.path() / "args"));
}

}  // namespace
}  // namespace zembric::runner
