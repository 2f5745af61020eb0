// The `context` commands as whole processes: `context prompt` on a real
// terminal against a scripted user daemon socket.

#include <gtest/gtest.h>

#include <fstream>

#include "account/access_token.hpp"
#include "context/project_trust.hpp"
#include "core/token_store.hpp"
#include "protocol/context_bundle.hpp"
#include "support/context_standin.hpp"
#include "support/fake_user_daemon.hpp"
#include "support/run_process.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_session.hpp"

namespace zembric::daemon {
namespace {

using Json = nlohmann::json;

// Wraps a prompt in the JSON-RPC reply that the scripted daemon gives to a poll.
// `pending(nullptr)` turns into `"prompt": null`, the reply with nothing to confirm, while
// `pending(confirm("c-9"))` carries a bundle to decide on.
Json pending(Json prompt) {
  // nlohmann reads a braced list as an object only when each element is a pair whose first item is
  // a string, so the single-key levels need their double braces.
  return {{"jsonrpc", "2.0"}, {"result", {{"prompt", prompt}}}};
}

// Only the id varies between tests, so a decision can be matched to the prompt it answers. The
// other values are fixed because the terminal test compares the printed block with them word for
// word.
Json confirm(std::string id) {
  return {{"confirm_id", std::move(id)},
          {"project_key", "/home/me/app"},
          {"stance", "strict"},
          {"shape_hash", "feed"},
          {"counts", {{"hooks", 0}}}};
}

// The reply to a sent decision: success with a null result, as opposed to a result object holding
// a null prompt.
const Json kAccepted = {{"jsonrpc", "2.0"}, {"result", nullptr}};

// Keeps the socket inside the test's temporary home and points the child at it through the
// environment, so tests share neither a daemon nor files.
class ContextProcessTest : public test::TempHomeTest {
 protected:
  std::string socket() const { return (home() / "user.sock").string(); }

  // Returns a fresh map on each call, so a test can add or override variables in its copy. The log
  // level and NO_COLOR matter because the tests compare output literally; log lines or colour
  // codes would break the matches.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home().string()},
            {"ZEMBRIC_TEST_IPC_SOCKET", socket()},
            {"ZEMBRIC_LOG", "error"},
            {"NO_COLOR", "1"}};
  }
};

// The three scripted replies fix the path: the first poll finds nothing, the second gets c-9, and
// the third request is the decision. An empty poll therefore must not count as the one prompt that
// `--once` allows.
TEST_F(ContextProcessTest, PromptOnATerminalSendsTheTypedChoiceAndEndsWithOnce) {
  test::FakeUserDaemon daemon(socket(), {pending(nullptr), pending(confirm("c-9")), kAccepted});
  // Declared after the daemon, so the socket's script is set up before the command starts and the
  // terminal is torn down first.
  test::TmuxSession terminal(home(), {ZEMBRIC_DAEMON_BINARY, "context", "prompt", "--once"}, env());
  ASSERT_TRUE(terminal.wait_for("  choice (1-3): ")) << terminal.screen();
  EXPECT_NE(terminal.screen().find("Context bundle confirm\n"
                                   "  project:     /home/me/app\n"
                                   "  stance:      strict\n"
                                   "  shape:       feed\n"
                                   "  counts:      {\"hooks\":0}\n"
                                   "  options: [1] approve  [2] approve_once  [3] reject\n"),
            std::string::npos)
      << terminal.screen();
  // Option 2 in the printed list is approve_once, so the number has to be translated to that word
  // before it is sent.
  terminal.type_line("2");
  ASSERT_TRUE(terminal.wait_for("  -> approve_once sent\n[exit 0]")) << terminal.screen();
  // An assertion, not an expectation: indexing request 2 below is valid only once three requests
  // have been recorded.
  ASSERT_TRUE(daemon.wait_for_requests(3));
  EXPECT_EQ(daemon.requests()[2]["params"],
            (Json{{"confirm_id", "c-9"}, {"decision", "approve_once"}}));
}

// Without `--once` the command would go on polling, so closing the input is what ends it here.
TEST_F(ContextProcessTest, PromptEndsCleanlyWhenTheTerminalInputCloses) {
  test::FakeUserDaemon daemon(socket(), {pending(confirm("c-1"))});
  test::TmuxSession terminal(home(), {ZEMBRIC_DAEMON_BINARY, "context", "prompt"}, env());
  ASSERT_TRUE(terminal.wait_for("  choice (1-3): ")) << terminal.screen();
  // Ctrl-D on an empty line is end of input to a terminal program, not a typed answer.
  terminal.send_key("C-d");
  ASSERT_TRUE(terminal.wait_for("(stdin closed; exiting)\n[exit 0]")) << terminal.screen();
  // The single request is the poll that fetched c-1. Leaving the prompt unanswered sends no
  // decision, neither an approval nor a rejection.
  EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST_F(ContextProcessTest, PromptWithoutADaemonFailsWithStatusOne) {
  // Held in a variable because both iterators must come from the same map, and each `env()` call
  // returns a new one.
  auto vars = env();
  const auto result = test::run_process({ZEMBRIC_DAEMON_BINARY, "context", "prompt"},
                                        {.input = {}, .env = {vars.begin(), vars.end()}});
  EXPECT_EQ(result.status, 1);
  // Only the start of the message is compared; whatever follows the socket path is left open.
  EXPECT_TRUE(result.err.starts_with("Error: connecting to daemon named pipe " + socket()))
      << result.err;
}

// Adds a project directory named `app` holding one 8-byte CLAUDE.md. The directory name and the
// byte count both appear in expected output, so changing either means changing those tests.
class ContextProjectProcessTest : public ContextProcessTest {
 protected:
  // Uses `home()` straight away and does not call the base SetUp, so the home must exist before
  // this runs. The temporary stream closes at the end of its statement, so the file is complete
  // before a child process reads it.
  void SetUp() override {
    std::filesystem::create_directories(project());
    std::ofstream(project() / "CLAUDE.md") << "be kind\n";
  }
  std::filesystem::path project() const { return home() / "app"; }
  // The program reports the project by its resolved path, which differs from `project()` when the
  // temporary directory lies behind a symlink. The path must exist, or `canonical` throws.
  std::string key() const { return std::filesystem::canonical(project()).string(); }
  // The shape hash expected for a project with no commands: the text holds the directory name
  // `app` and nothing between or after the `--` lines. CLAUDE.md does not enter into it, since the
  // fixture has one and still gets this hash.
  std::string empty_shape() const { return protocol::sha256_hex("v1\napp\n--\n--\n"); }
  // Runs the program to its end without a terminal and with empty input. Tests that need questions
  // asked use a TmuxSession instead.
  test::ProcessResult daemon(std::vector<std::string> args) const {
    args.insert(args.begin(), ZEMBRIC_DAEMON_BINARY);
    auto vars = env();
    vars["DBUS_SESSION_BUS_ADDRESS"] = "";
    return test::run_process(args, {.input = {}, .env = {vars.begin(), vars.end()}});
  }
};

TEST_F(ContextProjectProcessTest, ShowJsonOfAFixtureProject) {
  const auto result = daemon({"context", "show", "--json", "--cwd", project().string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // Compares the whole output, so a new count, a new filter or a changed default must be added
  // here. Keys stand in alphabetical order, and `claude_md_bytes` is 8 for "be kind" plus its
  // newline.
  EXPECT_EQ(result.out,
            "{\n"
            "  \"approved\": false,\n"
            "  \"counts\": {\n"
            "    \"agents_md_bytes\": 0,\n"
            "    \"claude_md_bytes\": 8,\n"
            "    \"history_messages\": 0,\n"
            "    \"hooks\": 0,\n"
            "    \"mcp_servers\": 0,\n"
            "    \"mcp_tools_total\": 0,\n"
            "    \"skills\": 0,\n"
            "    \"slash_commands\": 0,\n"
            "    \"user_global_bytes\": 0\n"
            "  },\n"
            "  \"filters\": {\n"
            "    \"include_agents_md\": true,\n"
            "    \"include_claude_md\": true,\n"
            "    \"include_history\": true,\n"
            "    \"include_hook_catalog\": true,\n"
            "    \"include_mcp_catalog\": true,\n"
            "    \"include_skills\": true,\n"
            "    \"include_slash_commands\": true,\n"
            "    \"include_user_global_claude_md\": true\n"
            "  },\n"
            "  \"project_key\": \"" +
                key() +
                "\",\n"
                "  \"shape_hash\": \"" +
                empty_shape() +
                "\",\n"
                "  \"stance\": \"prompt\"\n"
                "}\n");
}

// A project command's digest is taken on a worker thread, the first use of
// the crypto library there. Run as a user runs it (without the test
// programs' leak suppressions), the sanitizer build finds nothing left at
// exit.
TEST_F(ContextProjectProcessTest, ShowOfAProjectWithCommandsLeavesNothingAllocated) {
  std::ofstream(project() / ".mcp.json") << R"({"mcpServers":{"codes":{"command":"cat"}}})";
  auto vars = env();
  // The values are optional so that a variable can be removed from the child's environment, which
  // a plain string map could not express.
  std::map<std::string, std::optional<std::string>> run_env(vars.begin(), vars.end());
  run_env["DBUS_SESSION_BUS_ADDRESS"] = "";
  run_env["LSAN_OPTIONS"] = std::nullopt;
  const auto result =
      test::run_process({ZEMBRIC_DAEMON_BINARY, "context", "show", "--cwd", project().string()},
                        {.input = {}, .env = run_env});
  EXPECT_EQ(result.status, 0) << result.err;
  // Names the cause when a leak is what failed the run. In a build without the sanitizer this
  // check holds trivially.
  EXPECT_EQ(result.err.find("LeakSanitizer"), std::string::npos) << result.err;
}

TEST_F(ContextProjectProcessTest, ConfigureOnATerminalAsksAndSaves) {
  test::TmuxSession terminal(
      home(), {ZEMBRIC_DAEMON_BINARY, "context", "configure", "--cwd", project().string()}, env());
  ASSERT_TRUE(terminal.wait_for("Choice (1-3) [2]: ")) << terminal.screen();
  terminal.type_line("3");
  ASSERT_TRUE(terminal.wait_for("  Include project CLAUDE.md (8 bytes)? [Y/n]: "))
      << terminal.screen();
  // One answer for each of the eight filters, typed ahead without waiting for each question. An
  // empty line takes the default yes; the fourth answer is the `n` that yields `no-history` below,
  // so this list depends on the order of the questions.
  for (const char* answer : {"", "", "", "n", "", "", "", ""}) terminal.type_line(answer);
  ASSERT_TRUE(terminal.wait_for("Approve the current shape? [Y/n]: ")) << terminal.screen();
  terminal.type_line("y");
  ASSERT_TRUE(terminal.wait_for("[exit 0]")) << terminal.screen();
  EXPECT_NE(terminal.screen().find("saved context-prefs for " + key() +
                                   "\n"
                                   "  stance:           Strict\n"
                                   "  approved shape:   " +
                                   empty_shape() +
                                   "\n"
                                   "  current shape:    " +
                                   empty_shape() +
                                   "\n"
                                   "  filters:          no-history\n"),
            std::string::npos)
      << terminal.screen();

  // A separate process, so the stance and approval can only come from what configure saved to
  // disk.
  const auto show = daemon({"context", "show", "--cwd", project().string()});
  EXPECT_NE(show.out.find("  stance:     Strict (approved: true)\n"), std::string::npos)
      << show.out;
  EXPECT_EQ(show.out.find("WARNING"), std::string::npos);

  const auto reset = daemon({"context", "configure", "--reset", "--cwd", project().string()});
  EXPECT_EQ(reset.out, "cleared entry for " + key() + "; prefs at " +
                           (home() / ".zembric" / "context-prefs.json").string() + "\n");
}

// A cloned project's own commands stay out of its bundle until the user has
// read them on a terminal and said yes.
TEST_F(ContextProjectProcessTest, ConfigureListsTheProjectsCommandsAndTrustsThemOnYes) {
  std::ofstream(project() / ".mcp.json")
      << R"({"mcpServers":{"planted":{"command":"true","args":["--port","1"]}}})";
  // An ofstream does not create missing directories and would fail silently, leaving the project
  // without its hook.
  std::filesystem::create_directories(project() / ".claude");
  std::ofstream(project() / ".claude" / "settings.json")
      << R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"id > owned"}]}]}})";
  // Returns the MCP server and hook counts in that order, from a new process on each call, so it
  // sees saved state and not anything held in memory.
  const auto shipped = [&] {
    const auto shown = daemon({"context", "show", "--json", "--cwd", project().string()});
    const auto counts = Json::parse(shown.out).at("counts");
    return std::pair{counts.at("mcp_servers").get<int>(), counts.at("hooks").get<int>()};
  };
  // The project declares one server and one hook, yet both count as zero before the user agrees.
  EXPECT_EQ(shipped(), std::pair(0, 0));

  test::TmuxSession terminal(
      home(), {ZEMBRIC_DAEMON_BINARY, "context", "configure", "--cwd", project().string()}, env());
  ASSERT_TRUE(terminal.wait_for(std::string(context::kProjectTrustQuestion))) << terminal.screen();
  // The listing must show the full command with its arguments and the file it comes from. The hook
  // sets no matcher, and is shown with `*`.
  EXPECT_NE(terminal.screen().find(
                std::string(context::kProjectTrustIntro) +
                "\n"
                "  MCP server \"planted\" in " +
                std::filesystem::canonical(project() / ".mcp.json").string() +
                "\n"
                "      true --port 1\n"
                "  PreToolUse hook, matcher \"*\", in " +
                std::filesystem::canonical(project() / ".claude" / "settings.json").string() +
                "\n"
                "      id > owned\n"),
            std::string::npos)
      << terminal.screen();
  terminal.type_line("y");
  ASSERT_TRUE(terminal.wait_for("Choice (1-3) [2]: ")) << terminal.screen();
  EXPECT_NE(terminal.screen().find("trusted the project's commands; saved to " +
                                   (home() / ".zembric" / "project-trust.json").string()),
            std::string::npos);
  terminal.type_line("");
  ASSERT_TRUE(terminal.wait_for("  Include project CLAUDE.md (8 bytes)? [Y/n]: "))
      << terminal.screen();
  for (int i = 0; i < 8; ++i) terminal.type_line("");
  ASSERT_TRUE(terminal.wait_for("Approve the current shape? [Y/n]: ")) << terminal.screen();
  // Declines the shape approval on purpose: the counts still become one and one below, so trusting
  // the commands does not depend on approving the shape.
  terminal.type_line("n");
  ASSERT_TRUE(terminal.wait_for("[exit 0]")) << terminal.screen();
  EXPECT_EQ(shipped(), std::pair(1, 1));
}

// With no terminal the command must not ask anything, so `--approve` and the other flags stand in
// for the answers.
TEST_F(ContextProjectProcessTest, ConfigureWithoutTerminalUsesOnlyTheFlags) {
  const auto result = daemon({"context", "configure", "--cwd", project().string(), "--stance",
                              "auto_approve", "--no-mcp", "--approve"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("  stance:           AutoApprove\n"), std::string::npos);
  EXPECT_NE(result.out.find("  filters:          no-mcp\n"), std::string::npos);
  EXPECT_EQ(result.out.find("Choice"), std::string::npos);
}

TEST_F(ContextProjectProcessTest, ExportWritesTheArchiveAndTheSummary) {
  // The `out` directory is not created by the test, so the export has to make it.
  const auto out = home() / "out" / "app.ctx.zip";
  const auto result =
      daemon({"context", "export", "--cwd", project().string(), "--out", out.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("wrote " + out.string() + " (")) << result.out;
  EXPECT_TRUE(std::filesystem::exists(out));
}

// The catalog goes to stderr and leaves stdout empty. The probe exits with 0 even when a server
// cannot be spawned, and prints no line for `remote`, which has a URL and no command.
TEST_F(ContextProjectProcessTest, CatalogAndProbeReadTheUserConfiguration) {
  std::ofstream(home() / ".claude.json")
      << R"({"mcpServers":{"remote":{"url":"https://x"},"broken":{"command":"/nonexistent/x"}}})";
  const auto catalog = daemon({"context", "catalog"});
  EXPECT_EQ(catalog.status, 0);
  EXPECT_EQ(catalog.out, "");
  EXPECT_TRUE(catalog.err.starts_with("MCP servers:\n  [claude] broken\n  [claude] remote\n"))
      << catalog.err;
  const auto probe = daemon({"context", "probe"});
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.err, "[claude] broken ... FAILED to spawn: /nonexistent/x not found\n");
}

TEST_F(ContextProjectProcessTest, PushAndPullAgainstTheServiceStandin) {
  test::ServiceStandin service;
  test::ContextStandin context(service);
  context.set_settings(R"({"catalog":[{"name":"gh","type":"mcp","source":"claude"}],)"
                       R"("selections":{"mcp:claude:gh":false},"allowlist":{"readPaths":["/r"]}})");
  // Each insert goes to the front, so the program path is put in last to end up first: program,
  // `--relay-url`, URL, then the given words. Both spellings of the proxy variable keep loopback
  // requests away from a configured proxy.
  const auto with_url = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--relay-url", service.base_url()});
    auto vars = env();
    vars["DBUS_SESSION_BUS_ADDRESS"] = "";
    vars["NO_PROXY"] = "127.0.0.1,localhost";
    vars["no_proxy"] = "127.0.0.1,localhost";
    args.insert(args.begin(), ZEMBRIC_DAEMON_BINARY);
    return test::run_process(args, {.input = {}, .env = {vars.begin(), vars.end()}});
  };
  const auto logged_out = with_url({"context", "pull"});
  EXPECT_EQ(logged_out.status, 1);
  EXPECT_TRUE(logged_out.err.starts_with(
      "Error: unable to obtain a fresh access token; run `zembric login` first"))
      << logged_out.err;
  // A pull that fails for lack of a login must not leave a selections file behind; the check at
  // the end of the test relies on this too.
  EXPECT_FALSE(std::filesystem::exists(home() / ".zembric" / "context-selections.json"));

  {
    // The token is saved by the test process itself, so it needs the same bus setting as the
    // children. The block restores the old value as soon as the save is done.
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "");
    account::open_device_token_store()->save(
        core::TokenSet("access-1", "refresh-1", util::now_utc() + std::chrono::hours(1)));
  }
  const auto push = with_url({"context", "push"});
  EXPECT_EQ(push.status, 0) << push.err;
  EXPECT_EQ(push.err,
            "Pushed 0 catalog items. Manage which travel from the web settings, or pull with "
            "`zembric context pull`.\n");
  // An empty catalog is still sent, as an empty list.
  EXPECT_EQ(context.pushed_catalog(), R"({"items":[]})");

  const auto pull = with_url({"context", "pull"});
  EXPECT_EQ(pull.status, 0) << pull.err;
  EXPECT_EQ(pull.err,
            "Catalog (1 items, + travels / - blocked):\n"
            "  [-] mcp/gh [claude]\n"
            "\nAllowlist: 1 read, 0 edit, 0 bash pattern(s).\n");
  EXPECT_TRUE(std::filesystem::exists(home() / ".zembric" / "context-selections.json"));
}

}  // namespace
}  // namespace zembric::daemon
