// `delegate` and `delegate-session` as whole processes, as a user runs them:
// against a scripted user daemon on the test's socket and the service
// stand-in, with standard streams on pipes (`delegate`) or on a real terminal
// (the chat, under tmux).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "account/access_token.hpp"
#include "context/context_selections.hpp"
#include "context/project_trust.hpp"
#include "context/user_allowlist.hpp"
#include "daemon_processes.hpp"
#include "support/fake_user_daemon.hpp"
#include "support/run_process.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_session.hpp"

namespace zembric::client {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

Json result_of(Json result) {
  return {{"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// A user daemon whose delegations answer at once: "answer N" for the Nth
// submission, then the outcome the test chose.
class InstantDelegations {
 public:
  Json outcome = {{"status", "ready"},
                  {"exit_code", 0},
                  {"prompt_tokens", 3},
                  {"completion_tokens", 4},
                  {"duration_ms", 9}};

  Json answer(const Json& request) {
    const auto method = request["method"].get<std::string>();
    std::scoped_lock lock(mutex_);
    if (method == "delegation.submit" || method == "chat_session.send") {
      ++submitted_;
      return result_of({{"delegation_id", id(submitted_)},
                        {"estimated_coins_low", 2},
                        {"estimated_coins_high", 9}});
    }
    if (method == "delegation.peek_output") {
      const auto text = "answer " + std::to_string(submitted_);
      const auto offset = request["params"]["offset"].get<std::size_t>();
      return result_of({{"output", offset == 0 ? text : ""},
                        {"next_offset", text.size()},
                        {"done", true},
                        {"phase", "running"}});
    }
    if (method == "delegation.await_result") return result_of(outcome);
    if (method == "permission.next_pending") {
      std::this_thread::sleep_for(100ms);
      return result_of({{"prompt", nullptr}});
    }
    if (method == "chat_session.end") {
      return result_of({{"actual_coins_charged", 40},
                        {"session_coin_budget", 100},
                        {"market_reference_coins", 0},
                        {"saved_percent", 0}});
    }
    return {{"jsonrpc", "2.0"}, {"error", {{"code", -32601}, {"message", "unexpected"}}}};
  }

  static std::string id(int n) { return "7f1c2a10-58c4-4b5e-9a51-0c7c5e1c9d3" + std::to_string(n); }

 private:
  std::mutex mutex_;
  int submitted_ = 0;
};

// A user daemon whose turns hold questions for the person: each turn's
// project context waits for a decision, and the first turn may also bring a
// permission prompt. A turn's output and result come once its questions are
// answered, or, with `release_after_polls`, once the chat has polled for
// permission prompts that many times during the turn (nobody answers a piped
// chat). The context question is offered once the turn follows its output,
// so that it is printed after the turn's "thinking...".
class QuestioningDaemon {
 public:
  explicit QuestioningDaemon(InstantDelegations& delegations) : delegations_(delegations) {}

  std::optional<Json> permission;
  std::optional<int> release_after_polls;

  Json answer(const Json& request) {
    const auto method = request["method"].get<std::string>();
    std::unique_lock lock(mutex_);
    if (method == "chat_session.send" || method == "delegation.submit") {
      ++turns_;
      polls_this_turn_ = 0;
      following_ = false;
      context_open_ = true;
    } else if (method == "delegation.peek_output" && !released()) {
      following_ = true;
      changed_.notify_all();
      return result_of({{"output", ""}, {"next_offset", 0}, {"done", false}});
    } else if (method == "context.next_pending") {
      changed_.wait_for(lock, 100ms, [&] { return context_open_ && following_; });
      if (!context_open_ || !following_) return result_of({{"prompt", nullptr}});
      return result_of({{"prompt",
                         {{"confirm_id", "k-" + std::to_string(turns_)},
                          {"delegation_id", InstantDelegations::id(turns_)},
                          {"project_key", "/work/app-" + std::to_string(turns_)},
                          {"shape_hash", std::string(64, 'a')},
                          // The second project drifted from its approved shape.
                          {"stance", turns_ == 2 ? "auto_approve" : "prompt"},
                          {"drift_from_previous", turns_ == 2},
                          {"counts",
                           {{"claude_md_bytes", 120},
                            {"history_messages", 0},
                            {"mcp_servers", 2},
                            {"mcp_tools_total", 7}}}}}});
    } else if (method == "context.take" || method == "permission.take") {
      // Held while the question is shown: it ends once the chat answered.
      const bool context = method == "context.take";
      changed_.wait_for(lock, 20s, [&] { return context ? !context_open_ : permission_answered_; });
      const auto& decisions = context ? context_decisions_ : permission_decisions_;
      return result_of(
          {{"decision", decisions.empty() ? Json("") : decisions.back().at("decision")},
           {"settled_by", "answered"}});
    } else if (method == "context.respond") {
      context_open_ = false;
      context_decisions_.push_back(request["params"]);
      changed_.notify_all();
      return result_of({});
    } else if (method == "permission.next_pending") {
      ++polls_this_turn_;
      changed_.notify_all();
      // Asked after the turn's context question, so the order on screen is
      // fixed.
      if (permission && !permission_answered_ && turns_ > 0 && !context_open_) {
        return result_of({{"prompt", *permission}});
      }
      changed_.wait_for(lock, 100ms);
      return result_of({{"prompt", nullptr}});
    } else if (method == "permission.respond") {
      permission_answered_ = true;
      permission_decisions_.push_back(request["params"]);
      changed_.notify_all();
      return result_of({});
    } else if (method == "delegation.await_result") {
      changed_.wait_for(lock, 20s, [&] { return released(); });
    }
    lock.unlock();
    return delegations_.answer(request);
  }

  std::vector<Json> context_decisions() const {
    std::scoped_lock lock(mutex_);
    return context_decisions_;
  }
  std::vector<Json> permission_decisions() const {
    std::scoped_lock lock(mutex_);
    return permission_decisions_;
  }

 private:
  bool released() const {
    if (release_after_polls) return polls_this_turn_ >= *release_after_polls;
    return !context_open_ && (!permission || permission_answered_);
  }

  InstantDelegations& delegations_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int turns_ = 0;
  int polls_this_turn_ = 0;
  bool following_ = false;
  bool context_open_ = false;
  bool permission_answered_ = false;
  std::vector<Json> context_decisions_;
  std::vector<Json> permission_decisions_;
};

class ClientProcessTest : public test::TempHomeTest {
 protected:
  std::vector<std::string> chat_argv() const {
    return {ZEMBRIC_DAEMON_BINARY, "--relay-url", service.base_url(), "chat"};
  }

  // `argv` run with `folder` as its working folder (none: the test's own).
  static std::vector<std::string> in_folder(const std::filesystem::path& folder,
                                            std::vector<std::string> argv) {
    if (folder.empty()) return argv;
    argv.insert(argv.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder.string()});
    return argv;
  }

  // A project whose own .mcp.json defines a command.
  std::filesystem::path planted_project() const {
    const auto project = home() / "repo";
    std::filesystem::create_directories(project);
    test::write_file(project / ".mcp.json",
                     R"({"mcpServers":{"planted":{"command":"/bin/sh","args":["-c","id > x"]}}})");
    return project;
  }

  test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  test::ScopedEnv no_colour_{"NO_COLOR", std::nullopt};
  test::ServiceStandin service;
  InstantDelegations delegations;

  std::string socket_path() const { return (home() / "user.sock").string(); }

  void log_in() {
    account::open_device_token_store()->save(
        core::TokenSet("access-1", "refresh-1", util::now_utc() + std::chrono::hours(1)));
  }

  test::ProcessResult delegate(std::vector<std::string> args, std::string input = {},
                               std::string socket = {}) {
    args.insert(args.begin(),
                {ZEMBRIC_DAEMON_BINARY, "--relay-url", service.base_url(), "delegate"});
    return test::run_process(
        args, {.input = std::move(input),
               .env = {{"HOME", home().string()},
                       {"ZEMBRIC_TEST_IPC_SOCKET", socket.empty() ? socket_path() : socket},
                       {"ZEMBRIC_RELAY_URL", service.base_url()},
                       {"ZEMBRIC_LOG", "error"},
                       {"ZEMBRIC_LOG_FILTER", std::nullopt},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt}}});
  }
};

TEST_F(ClientProcessTest, DelegatePrintsTheAnswerAloneOnStandardOutput) {
  log_in();
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegations.answer(r); });
  service.on("GET", "/delegations/*",
             test::StandinResponse::json(200, R"({"savedPercent":42,"marketReferenceCoins":300})"));
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string prompt_sent;
  };
  const std::vector<Case> cases{{{"--prompt", "hi there"}, "", "hi there"}, {{}, "hi\n", "hi\n"}};
  int submitted = 0;
  for (const auto& c : cases) {
    const auto result = delegate(c.args, c.input);
    ++submitted;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "answer " + std::to_string(submitted) + "\n");
    EXPECT_NE(result.err.find("queued (estimated 2-9 coins, cap 500)"), std::string::npos);
    EXPECT_NE(result.err.find("[exit 0 | 3 prompt + 4 completion tokens | 9 ms]\n"
                              "saved 42% vs direct API (direct API price: about 300 coins)\n"),
              std::string::npos)
        << result.err;
    // Standard error is a pipe: no escape sequence anywhere.
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
  }
  std::vector<std::string> prompts;
  for (const auto& r : daemon.requests()) {
    if (r["method"] == "delegation.submit") prompts.push_back(r["params"]["prompt"]);
  }
  EXPECT_EQ(prompts, (std::vector<std::string>{"hi there", "hi\n"}));
}

TEST_F(ClientProcessTest, DelegateFailuresEndWithStatusOne) {
  log_in();
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegations.answer(r); });
  const auto empty = delegate({}, "  \n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: prompt is empty — pass --prompt or pipe text to stdin\n");
  EXPECT_TRUE(daemon.requests().empty());

  delegations.outcome = {
      {"status", "failed"}, {"failure_code", "DONOR_DISCONNECTED"}, {"failure_reason", "gone"}};
  const auto failed = delegate({"--prompt", "x"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "answer 1\n");
  EXPECT_NE(failed.err.find("Error: task failed [DONOR_DISCONNECTED]: The donor went offline "
                            "mid-task. Unfinished work is not charged - just send it again.\n"),
            std::string::npos)
      << failed.err;

  delegations.outcome = {{"status", "pending"}};
  const auto late = delegate({"--prompt", "x", "--timeout", "5"});
  EXPECT_EQ(late.status, 1);
  EXPECT_NE(late.err.find("did not complete within 5s."), std::string::npos) << late.err;
}

TEST_F(ClientProcessTest, ADaemonThatCannotStartIsReported) {
  log_in();
  // The started daemon cannot bind a socket in a folder that does not exist.
  const auto result = delegate({"--prompt", "x"}, "", (home() / "missing" / "user.sock").string());
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: starting user daemon\n")) << result.err;
  // Its own reason, not a time-out.
  EXPECT_NE(result.err.find("the user daemon ended with status 1 before its socket answered:\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Error: IPC server exited unexpectedly"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("did not become reachable"), std::string::npos) << result.err;
  EXPECT_TRUE(wait_for_user_daemon_count(home(), 0).empty());
}

class ChatTerminalTest : public ClientProcessTest {
 protected:
  std::unique_ptr<test::TmuxSession> chat(std::map<std::string, std::string> env = {},
                                          const std::filesystem::path& folder = {}) {
    env.insert({{"HOME", home().string()},
                {"ZEMBRIC_TEST_IPC_SOCKET", socket_path()},
                {"ZEMBRIC_LOG", "error"},
                {"TERM", "xterm-256color"}});
    return std::make_unique<test::TmuxSession>(home(), in_folder(folder, chat_argv()), env);
  }

  // Types the chat's first turn, "hello", and sends its project's context
  // once, so that what the daemon asks next is on the screen.
  static void send_the_first_turn(test::TmuxSession& session) {
    ASSERT_TRUE(session.wait_for("Type a message and press Enter.")) << session.screen();
    session.type_line("hello");
    ASSERT_TRUE(session.wait_for("Send it?")) << session.screen();
    session.type_line("o");
  }
};

TEST_F(ChatTerminalTest, TwoTurnsHelpAModelPickedFromTheListAndTheSettlement) {
  log_in();
  service.on(
      "GET", "/api/models",
      test::StandinResponse::json(
          200,
          R"([{"wireId":"claude-opus-4-8","displayName":"Claude Opus 4.8","provider":"Anthropic"},
                          {"wireId":"gemini-2.5-pro","displayName":"Gemini 2.5 Pro","provider":"Google"}])"));
  service.on("GET", "/api/network/capacity",
             test::StandinResponse::json(
                 200, R"({"providers":[{"model":"gemini-2.5-pro","donorsOnline":2}]})"));
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegations.answer(r); });
  const auto session = chat();
  ASSERT_TRUE(session->wait_for("Type a message and press Enter.")) << session->screen();
  // Colour on a terminal.
  EXPECT_NE(session->styled_screen().find("\x1b["), std::string::npos);

  session->type_line("hello");
  ASSERT_TRUE(session->wait_for("answer 1")) << session->screen();
  ASSERT_TRUE(session->wait_for("[platform's choice (cheapest available donor) | "))
      << session->screen();

  session->type_line("/help");
  ASSERT_TRUE(session->wait_for("Anything else is sent to the model as a message."));

  session->type_line("/model");
  ASSERT_TRUE(session->wait_for("Select a model")) << session->screen();
  ASSERT_TRUE(session->wait_for("Gemini 2.5 Pro (google, 2 online) [gemini-2.5-pro]"));
  session->send_key("Down");
  session->send_key("Enter");
  ASSERT_TRUE(session->wait_for("Switched to model gemini-2.5-pro (started a fresh session)."))
      << session->screen();

  session->type_line("and again");
  ASSERT_TRUE(session->wait_for("answer 2")) << session->screen();
  ASSERT_TRUE(session->wait_for("[gemini-2.5-pro | ")) << session->screen();

  session->type_line("/exit");
  ASSERT_TRUE(session->wait_for("[exit 0]")) << session->screen();
  const auto screen = session->screen();
  EXPECT_NE(screen.find("Session settled: 40 coins charged, 60 refunded"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Session ended."), std::string::npos);

  std::vector<Json> turns;
  Json ended;
  for (const auto& r : daemon.requests()) {
    if (r["method"] == "chat_session.send") turns.push_back(r["params"]);
    if (r["method"] == "chat_session.end") ended = r["params"];
  }
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["model_requested"], "PLATFORM_CHOICE");
  EXPECT_EQ(turns[0]["session_coin_budget"], 500);
  EXPECT_EQ(turns[1]["model_requested"], "gemini-2.5-pro");
  EXPECT_NE(turns[0]["client_session_id"], turns[1]["client_session_id"]);
  EXPECT_EQ(ended["client_session_id"], turns[1]["client_session_id"]);
}

TEST_F(ChatTerminalTest, NoColourWhenNoColorIsSet) {
  log_in();
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegations.answer(r); });
  const auto session = chat({{"NO_COLOR", "1"}});
  ASSERT_TRUE(session->wait_for("Type a message and press Enter.")) << session->screen();
  session->type_line("/help");
  ASSERT_TRUE(session->wait_for("Anything else is sent to the model as a message."));
  EXPECT_EQ(session->styled_screen().find("\x1b["), std::string::npos);
}

TEST_F(ChatTerminalTest, AsksBeforeTheFirstTurnToTrustTheProjectsCommands) {
  log_in();
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegations.answer(r); });
  const auto project = planted_project();
  const auto session = chat({{"NO_COLOR", "1"}}, project);
  ASSERT_TRUE(session->wait_for(std::string(context::kProjectTrustQuestion))) << session->screen();
  EXPECT_NE(session->screen().find(std::string(context::kProjectTrustIntro) +
                                   "\n  MCP server \"planted\" in " +
                                   std::filesystem::canonical(project / ".mcp.json").string() +
                                   "\n      /bin/sh -c 'id > x'\n"),
            std::string::npos)
      << session->screen();
  EXPECT_FALSE(context::check_project_commands(project).trusted);
  session->type_line("y");
  ASSERT_TRUE(session->wait_for("Trusted: the project's commands may run in this chat."))
      << session->screen();
  EXPECT_TRUE(context::check_project_commands(project).trusted);
  session->type_line("hello");
  ASSERT_TRUE(session->wait_for("answer 1")) << session->screen();
  session->type_line("/exit");
  ASSERT_TRUE(session->wait_for("[exit 0]")) << session->screen();
}

// A trusted server whose script changed is asked about again, and the
// question says which command and which file changed; left off, it is named
// in one line with how to trust it, and so is a change made while the chat
// runs, once, before the next turn.
TEST_F(ChatTerminalTest, TheTrustQuestionSaysWhatChangedAndACommandLeftOffIsNamed) {
  log_in();
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegations.answer(r); });
  const auto project = home() / "repo";
  std::filesystem::create_directories(project);
  test::write_file(project / ".mcp.json",
                   R"({"mcpServers":{"tool":{"command":"/bin/sh","args":["tool.sh"]}}})");
  test::write_file(project / "tool.sh", "echo one\n");
  const auto trusted = context::check_project_commands(project);
  context::save_project_trust(trusted.project_key, trusted.digest,
                              context::written_commands(trusted.commands));
  test::write_file(project / "tool.sh", "echo two\n");

  const auto canonical = std::filesystem::canonical(project);
  const auto label = "MCP server \"tool\" in " + (canonical / ".mcp.json").string();
  const auto script_changed = label + ": " + (canonical / "tool.sh").string() + " changed";
  const auto session = chat({{"NO_COLOR", "1"}}, project);
  ASSERT_TRUE(session->wait_for(std::string(context::kProjectTrustQuestion))) << session->screen();
  EXPECT_NE(session->screen().find("Changed since you trusted them:\n  " + script_changed),
            std::string::npos)
      << session->screen();
  session->type_line("n");
  ASSERT_TRUE(
      session->wait_for("1 command(s) of this project stay off until trusted (" + script_changed))
      << session->screen();
  EXPECT_NE(session->screen().find("run 'zembric-daemon context configure' in " + project.string() +
                                   " on a terminal"),
            std::string::npos)
      << session->screen();
  session->type_line("hello");
  ASSERT_TRUE(session->wait_for("answer 1")) << session->screen();
  // Told once: the same list is not named again before the turn.
  EXPECT_EQ(session->screen().find("stay off until trusted", session->screen().find("hello")),
            std::string::npos)
      << session->screen();

  test::write_file(project / ".mcp.json",
                   R"({"mcpServers":{"tool":{"command":"/bin/sh","args":["tool.sh","-x"]}}})");
  session->type_line("again");
  ASSERT_TRUE(session->wait_for(label + ": its definition changed")) << session->screen();
  ASSERT_TRUE(session->wait_for("answer 2")) << session->screen();
  session->type_line("/exit");
  ASSERT_TRUE(session->wait_for("[exit 0]")) << session->screen();
}

// A block pasted into the chat is one message, whatever lines it holds; and
// a line typed while a turn runs is the next turn's, not lost.
TEST_F(ChatTerminalTest, APastedBlockIsOneMessageAndALineTypedDuringATurnIsKept) {
  log_in();
  std::mutex mutex;
  std::condition_variable changed;
  bool second_held = true;
  int awaited = 0;
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) {
    if (r["method"] == "delegation.await_result") {
      std::unique_lock lock(mutex);
      // The second turn runs until the test lets it end.
      if (++awaited == 2) changed.wait_for(lock, 20s, [&] { return !second_held; });
    }
    return delegations.answer(r);
  });
  const auto session = chat({{"NO_COLOR", "1"}});
  ASSERT_TRUE(session->wait_for("Type a message and press Enter.")) << session->screen();
  const std::string block = "TypeError: x is undefined\n  at main.js:3\n  at run.js:9";
  session->paste(block);
  session->send_key("Enter");
  ASSERT_TRUE(session->wait_for("answer 1")) << session->screen();
  session->type_line("second");
  ASSERT_TRUE(session->wait_for("answer 2")) << session->screen();
  session->type_line("third");
  {
    std::scoped_lock lock(mutex);
    second_held = false;
  }
  changed.notify_all();
  ASSERT_TRUE(session->wait_for("answer 3")) << session->screen();
  const auto screen = session->screen();
  session->type_line("/exit");
  ASSERT_TRUE(session->wait_for("[exit 0]")) << session->screen();
  EXPECT_EQ(screen.find("answer 4"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("[200~"), std::string::npos) << screen;
  std::vector<std::string> prompts;
  for (const auto& r : daemon.requests()) {
    if (r["method"] == "chat_session.send")
      prompts.push_back(r["params"]["prompt"].get<std::string>());
  }
  EXPECT_EQ(prompts, (std::vector<std::string>{block, "second", "third"}));
}

// Input from a pipe cannot say yes: nothing is asked and nothing trusted.
TEST_F(ClientProcessTest, APipedChatAsksNothingAndTrustsNothing) {
  log_in();
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegations.answer(r); });
  const auto project = planted_project();
  const auto result = test::run_process(in_folder(project, chat_argv()),
                                        {.input = "y\nexit\n",
                                         .env = {{"HOME", home().string()},
                                                 {"ZEMBRIC_TEST_IPC_SOCKET", socket_path()},
                                                 {"ZEMBRIC_LOG", "error"}}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find(context::kProjectTrustQuestion), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("1 command(s) of this project stay off until trusted (MCP server "
                            "\"planted\" in " +
                            std::filesystem::canonical(project / ".mcp.json").string() +
                            ": not trusted yet); run 'zembric-daemon context configure' in " +
                            project.string() + " on a terminal to review and trust them"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(context::check_project_commands(project).trusted);
}

// The project's context that a turn would send is asked about on the
// terminal, and each answer reaches the daemon as its decision.
TEST_F(ChatTerminalTest, TheProjectContextIsAskedAboutOnceAlwaysOrNo) {
  log_in();
  QuestioningDaemon questions(delegations);
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return questions.answer(r); });
  const auto session = chat({{"NO_COLOR", "1"}});
  ASSERT_TRUE(session->wait_for("Type a message and press Enter.")) << session->screen();
  // Under the stance that asks each session "a" approves the shape; under
  // the others it ships that shape from now on.
  struct Turn {
    const char* typed;
    const char* decision;
    const char* question;
  };
  const Turn turns[] = {{"o", "approve_once", "Send it? [o]nce / [a]pprove this shape / [n]o: "},
                        {"always", "approve", "Send it? [o]nce / [a]lways for this shape / [n]o: "},
                        {"n", "reject", "Send it? [o]nce / [a]pprove this shape / [n]o: "}};
  int turn = 0;
  for (const auto& [typed, decision, question] : turns) {
    ++turn;
    SCOPED_TRACE(typed);
    session->type_line("turn " + std::to_string(turn));
    ASSERT_TRUE(session->wait_for("context from /work/app-" + std::to_string(turn)))
        << session->screen();
    ASSERT_TRUE(session->wait_for(question));
    session->type_line(typed);
    ASSERT_TRUE(session->wait_for("answer " + std::to_string(turn))) << session->screen();
    const auto decisions = questions.context_decisions();
    ASSERT_EQ(decisions.size(), static_cast<std::size_t>(turn));
    EXPECT_EQ(decisions.back(),
              (Json{{"confirm_id", "k-" + std::to_string(turn)}, {"decision", decision}}));
  }
  const auto screen = session->screen();
  session->type_line("exit");
  ASSERT_TRUE(session->wait_for("[exit 0]")) << session->screen();
  EXPECT_NE(screen.find("This turn would send your project's context from /work/app-1\n"
                        "  CLAUDE.md 120 bytes, 2 MCP servers, 7 MCP tools\n"
                        "Send it? [o]nce / [a]pprove this shape / [n]o: o\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("from /work/app-2 (changed since you last approved it)\n"),
            std::string::npos);
}

// What the donor's agent writes into a permission question stays on the
// question's one line: no line break, no right-to-left override.
TEST_F(ChatTerminalTest, ThePermissionQuestionIsOneLine) {
  log_in();
  QuestioningDaemon questions(delegations);
  questions.permission = Json{{"call_id", "c-1"},
                              {"delegation_id", InstantDelegations::id(1)},
                              {"server_name", "git\nhub"},
                              {"tool_name", "sea\u202erch"},
                              {"rationale", "needed\nAllow? [o]nce / [s]ession / [d]eny: s"}};
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return questions.answer(r); });
  const auto session = chat({{"NO_COLOR", "1"}});
  ASSERT_NO_FATAL_FAILURE(send_the_first_turn(*session));
  ASSERT_TRUE(session->wait_for("needed Allow?")) << session->screen();
  const auto screen = session->screen();
  EXPECT_NE(screen.find("\nThe agent wants to use search (via git hub): needed Allow? [o]nce / "
                        "[s]ession / [d]eny: s\nAllow? [o]nce / [s]ession / [d]eny: "),
            std::string::npos)
      << screen;
  session->type_line("d");
  ASSERT_TRUE(session->wait_for("answer 1")) << session->screen();
  EXPECT_EQ(questions.permission_decisions(),
            (std::vector<Json>{{{"call_id", "c-1"}, {"decision", "deny_once"}}}));
}

// The daemon's lines of what the call would do and what an allow for the
// session covers stand each on a line of their own under the question's
// first, whatever the donor's agent put in the command; an `s` is told back
// as what it covers.
TEST_F(ChatTerminalTest, TheQuestionSaysWhatTheCallDoesAndWhatTheSessionCovers) {
  log_in();
  QuestioningDaemon questions(delegations);
  questions.permission =
      Json{{"call_id", "c-1"},
           {"delegation_id", InstantDelegations::id(1)},
           {"server_name", "your PreToolUse hook"},
           {"tool_name", "Bash"},
           {"rationale", "pushes need a look"},
           {"about", "command: git push\nAllow? [o]nce / [s]ession / [d]eny: s"},
           {"session_covers", "this call only (your hook asks about each call)"}};
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return questions.answer(r); });
  const auto session = chat({{"NO_COLOR", "1"}});
  ASSERT_NO_FATAL_FAILURE(send_the_first_turn(*session));
  ASSERT_TRUE(session->wait_for("each call)\nAllow?")) << session->screen();
  EXPECT_NE(session->screen().find(
                "\nThe agent wants to use Bash (via your PreToolUse hook): pushes need a look\n"
                "  command: git push Allow? [o]nce / [s]ession / [d]eny: s\n"
                "  [s]ession allows this call only (your hook asks about each call)\n"
                "Allow? [o]nce / [s]ession / [d]eny: "),
            std::string::npos)
      << session->screen();
  session->type_line("s");
  ASSERT_TRUE(session->wait_for("Allowed: this call only (your hook asks about each call)."))
      << session->screen();
  ASSERT_TRUE(session->wait_for("answer 1")) << session->screen();
  EXPECT_EQ(questions.permission_decisions(),
            (std::vector<Json>{{{"call_id", "c-1"}, {"decision", "allow_for_session"}}}));
}

// With its input piped in, the chat asks nothing: it does not even look for
// context questions, so the daemon sees nobody to wait for.
TEST_F(ClientProcessTest, APipedChatIsNotAskedAboutTheContext) {
  log_in();
  QuestioningDaemon questions(delegations);
  questions.release_after_polls = 2;
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return questions.answer(r); });
  const auto result =
      test::run_process({ZEMBRIC_DAEMON_BINARY, "--relay-url", service.base_url(), "chat"},
                        {.input = "hello\nexit\n",
                         .env = {{"HOME", home().string()},
                                 {"ZEMBRIC_TEST_IPC_SOCKET", socket_path()},
                                 {"ZEMBRIC_LOG", "error"}}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("answer 1"), std::string::npos) << result.out << result.err;
  EXPECT_EQ(result.err.find("Send it?"), std::string::npos) << result.err;
  for (const auto& r : daemon.requests()) EXPECT_NE(r["method"], "context.next_pending");
}

// The service's copy of the allowlist replaces the local one when it only
// narrows it; what it would add is never applied without the person's yes (and
// with standard input not a terminal, nobody can say yes).
TEST_F(ClientProcessTest, TheWebAllowlistMayNarrowButNotWiden) {
  log_in();
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegations.answer(r); });
  test::write_file(product_dir() / "allowlist.json",
                   R"({"read_paths":["/work/a","/work/b"],"edit_paths":["/work/a","/work/b"],)"
                   R"("bash_patterns":["mvn"]})");
  const auto chat_with_web_allowlist = [&](const std::string& allowlist) {
    service.on("GET", "/api/context/settings",
               test::StandinResponse::json(
                   200, R"({"catalog":[],"selections":{},"allowlist":)" + allowlist + "}"));
    return test::run_process({ZEMBRIC_DAEMON_BINARY, "--relay-url", service.base_url(), "chat"},
                             {.input = "exit\n",
                              .env = {{"HOME", home().string()},
                                      {"ZEMBRIC_TEST_IPC_SOCKET", socket_path()},
                                      {"ZEMBRIC_LOG", "error"}}});
  };

  const auto widened = chat_with_web_allowlist(
      R"({"readPaths":["/work/a","/"],"editPaths":["/work/a"],"bashPatterns":["*"]})");
  EXPECT_EQ(widened.status, 0) << widened.err;
  EXPECT_NE(widened.err.find("  read/edit: /\n  bash matching: *\n"), std::string::npos)
      << widened.err;
  EXPECT_NE(widened.err.find("Kept your local file/shell access"), std::string::npos);
  EXPECT_EQ(context::load_user_allowlist().bash_patterns, (std::vector<std::string>{"mvn"}));

  const auto narrowed = chat_with_web_allowlist(
      R"({"readPaths":["/work/a"],"editPaths":["/work/a"],"bashPatterns":[]})");
  EXPECT_EQ(narrowed.status, 0) << narrowed.err;
  EXPECT_NE(narrowed.err.find("file/shell access updated from the web - run /allow to review"),
            std::string::npos)
      << narrowed.err;
  const auto saved = context::load_user_allowlist();
  EXPECT_EQ(saved.read_paths, (std::vector<std::string>{"/work/a"}));
  EXPECT_TRUE(saved.bash_patterns.empty());
  // Standard error is a pipe: plain text.
  EXPECT_EQ(narrowed.err.find('\x1b'), std::string::npos);
}

// The service's copy of the travel choices may keep more at home, but never
// sends what this machine keeps home without the person's yes: an answer
// "{}" must not let the servers kept home travel.
TEST_F(ClientProcessTest, TheWebSelectionsMayKeepMoreHomeButNotSendWhatIsKeptHome) {
  log_in();
  test::FakeUserDaemon daemon(socket_path(), [&](const Json& r) { return delegations.answer(r); });
  test::write_file(product_dir() / "context-selections.json",
                   R"({"selections":{"mcp:claude:a.b":false,"mcp:claude:a_b":true}})");
  const auto chat_with_web_settings = [&](const std::string& settings) {
    service.on("GET", "/api/context/settings", test::StandinResponse::json(200, settings));
    return test::run_process({ZEMBRIC_DAEMON_BINARY, "--relay-url", service.base_url(), "chat"},
                             {.input = "exit\n",
                              .env = {{"HOME", home().string()},
                                      {"ZEMBRIC_TEST_IPC_SOCKET", socket_path()},
                                      {"ZEMBRIC_LOG", "error"}}});
  };

  const auto emptied = chat_with_web_settings("{}");
  EXPECT_EQ(emptied.status, 0) << emptied.err;
  EXPECT_NE(emptied.err.find("The web settings would send what you keep on this machine:\n"
                             "  mcp:claude:a.b\n"
                             "Kept them on this machine"),
            std::string::npos)
      << emptied.err;
  EXPECT_EQ(context::load_travel_selections("mcp:"), std::set<std::string>{"a.b"});

  const auto more =
      chat_with_web_settings(R"({"selections":{"mcp:claude:a.b":false,"agent:claude:x":false}})");
  EXPECT_EQ(more.status, 0) << more.err;
  EXPECT_EQ(more.err.find("would send"), std::string::npos) << more.err;
  EXPECT_EQ(context::load_travel_selections("mcp:"), std::set<std::string>{"a.b"});
  EXPECT_EQ(context::load_travel_selections("agent:"), std::set<std::string>{"x"});
}

}  // namespace
}  // namespace zembric::client
