// `zembric-daemon --mode donor` as a whole process against the service
// stand-in, with a fake model tool on PATH and the user played by PyNaCl:
// the first start writes its configuration and shows the banner; a
// handshake, an admitted task that runs to its sealed result (its model tool
// holding none of the donor's connections), the concurrency and capacity
// refusals; and a relay that drops every connection, retried with a doubling
// back-off even though every token refresh succeeds.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "account/access_token.hpp"
#include "core/token_store.hpp"
#include "ipc/call.hpp"
#include "ipc/methods.hpp"
#include "protocol/frame.hpp"
#include "support/account_standin.hpp"
#include "support/background_process.hpp"
#include "support/inheritable_descriptors.hpp"
#include "support/run_process.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_session.hpp"
#include "util/base64.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::donor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAgent = "a0000000-0000-4000-8000-000000000001";
const std::string kProcessDelegation = "d0000000-0000-4000-8000-000000000001";
const std::string kSecondTask = "d0000000-0000-4000-8000-000000000002";

std::string python(std::vector<std::string> args, std::string input = {}) {
  args.insert(args.begin(),
              {"/usr/bin/python3", std::string(ZEMBRIC_TEST_DATA_DIR) + "/nacl_user.py"});
  const auto result = test::run_process(args, {.input = std::move(input), .env = {}});
  EXPECT_EQ(result.status, 0) << result.err;
  auto out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

nlohmann::json frame_json(const std::string& text) {
  return nlohmann::json::parse(text);
}

class DonorProcessTest : public test::TempHomeTest {
 protected:
  DonorProcessTest() {
    account_.set_donor_settings(R"({"maxConcurrentTotal":1,"excludedCategories":[]})");
    service_.on("GET", "/api/models",
                test::StandinResponse::json(
                    200, R"([{"wireId":"gemini-2.5-flash","displayName":"Gemini 2.5 Flash",)"
                         R"("provider":"Google"}])"));
    // Every refresh succeeds and hands out the token the relay accepts.
    service_.on(
        "POST", "/oauth/token",
        test::StandinResponse::json(200, R"({"access_token":"relay-test-token",)"
                                         R"("refresh_token":"refresh-2","expires_in":3600})"));
    std::filesystem::create_directories(bin_.path());
    std::filesystem::create_directories(npm_.path());
    // The fake gemini, held while the test's hold file exists.
    const auto wrapper = bin_.path() / "gemini";
    // It lists what it was started with: its standard streams alone.
    std::ofstream(wrapper) << "#!/bin/sh\nls -l /proc/self/fd/ > '" << descriptors_file().string()
                           << "'\nwhile [ -e '" << hold_file().string()
                           << "' ]; do sleep 0.05; done\nexec '" << ZEMBRIC_SOURCE_DIR
                           << "/tests/support/fake_tools/gemini' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "");
    account::open_device_token_store()->save(
        core::TokenSet("relay-test-token", "refresh-1", util::now_utc() + std::chrono::hours(1)));
  }

  std::filesystem::path descriptors_file() const {
    return bin_.path().parent_path() / (bin_.path().filename().string() + ".fds");
  }

  std::filesystem::path hold_file() const {
    return bin_.path().parent_path() / (bin_.path().filename().string() + ".hold");
  }

  std::vector<std::string> argv(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv{ZEMBRIC_DAEMON_BINARY, "--mode", "donor", "--relay-url",
                                  service_.base_url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home().string()},
            {"PATH", bin_.path().string() + ":/usr/bin:/bin"},
            {"NPM_CONFIG_PREFIX", npm_.path().string()},
            // Task work folders are named by the task id alone and these
            // tests use fixed ids: the daemon of a test running alongside
            // would remove the folder this daemon's tool is about to start in.
            {"TMPDIR", tmp_.path().string()},
            {"ZEMBRIC_LOG", "info"},
            {"ZEMBRIC_LOG_FILTER", std::nullopt},
            {"ZEMBRIC_TEST_IPC_SOCKET", (home() / "donor.sock").string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"DISPLAY", std::nullopt},
            {"NO_COLOR", "1"},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"no_proxy", "127.0.0.1,localhost"}};
  }

  std::unique_ptr<test::BackgroundProcess> start(std::vector<std::string> extra = {}) {
    return std::make_unique<test::BackgroundProcess>(argv(std::move(extra)), env(),
                                                     output_.string());
  }

  std::string output() const {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The first frame of `type` the donor sent after `skip` texts.
  std::optional<nlohmann::json> wait_frame(test::RelayPeer& peer, std::string_view type,
                                           std::size_t skip = 0) {
    std::optional<nlohmann::json> found;
    peer.wait_for(
        [&](const std::vector<test::RelayEvent>& events) {
          std::size_t seen = 0;
          for (const auto& event : events) {
            if (event.kind != test::RelayEvent::Kind::text) continue;
            if (seen++ < skip) continue;
            auto frame = frame_json(event.payload);
            if (frame["type"] == type) {
              found = frame;
              return true;
            }
          }
          return false;
        },
        60s);
    return found;
  }

  void send_hello(test::RelayPeer& peer) {
    peer.send_text(nlohmann::json{{"type", "hello"},
                                  {"agent_ids", {kAgent}},
                                  {"heartbeat_interval_secs", 30},
                                  {"server_time", util::format_rfc3339(util::now_utc())}}
                       .dump());
  }

  void send_delegation_request(test::RelayPeer& peer, const std::string& user_pub) {
    peer.send_text(nlohmann::json{{"type", "delegation_request"},
                                  {"delegation_id", kProcessDelegation},
                                  {"agent_id", kAgent},
                                  {"user_eph_pub", user_pub},
                                  {"user_sig", ""},
                                  {"forwarded_at", util::format_rfc3339(util::now_utc())}}
                       .dump());
  }

  // The user's side of the handshake, played with PyNaCl: the session key
  // (hex) the donor's reply derives, after checking its signature; empty,
  // with the test failed, when no reply came.
  std::string handshake_as_user(test::RelayPeer& peer) {
    send_hello(peer);
    std::istringstream keys(python({"keys"}));
    std::string user_pub, user_secret;
    keys >> user_pub >> user_secret;
    send_delegation_request(peer, user_pub);
    const auto reply = wait_frame(peer, "handshake_reply");
    if (!reply) {
      ADD_FAILURE() << "no handshake reply\n" << output();
      return {};
    }
    const auto device_pub =
        util::encode_base64url(test::read_file(product_dir() / "device.key").substr(0, 32));
    return python({"derive", user_secret, (*reply)["donor_eph_pub"], (*reply)["donor_sig"],
                   device_pub, kProcessDelegation});
  }

  void send_assignment(test::RelayPeer& peer, const std::string& task,
                       const std::string& envelope) {
    peer.send_text(nlohmann::json{{"type", "task_assignment"},
                                  {"task_id", task},
                                  {"agent_id", kAgent},
                                  {"donor_ephemeral_pubkey", ""},
                                  {"user_ephemeral_pubkey", ""},
                                  {"encrypted_envelope", envelope},
                                  {"model", "gemini-2.5-flash"},
                                  {"token_budget", 1000},
                                  {"backend_kind", "gemini"},
                                  {"provider", "google"},
                                  {"cli_binary", "gemini"},
                                  {"assigned_at", util::format_rfc3339(util::now_utc())}}
                       .dump());
  }

  test::ServiceStandin service_;
  test::AccountStandin account_{service_};
  test::TempDir bin_;
  test::TempDir npm_;
  test::TempDir tmp_;
  std::filesystem::path output_ = home() / "donor-output.txt";
};

TEST_F(DonorProcessTest, FirstStartHandshakeTaskRefusalsAndABackedOffRelay) {
  auto daemon = start({"--max-concurrent", "1"});
  auto* peer = service_.relay().next_peer(60s);
  ASSERT_NE(peer, nullptr) << output();

  // The first start wrote its configuration: only the Gemini CLI is there.
  const auto config = test::read_file(product_dir() / "config.toml");
  EXPECT_NE(config.find("mode = \"donor\""), std::string::npos) << config;
  EXPECT_NE(config.find("donor_model = \"gemini-2.5-flash\""), std::string::npos) << config;
  EXPECT_EQ(std::filesystem::status(product_dir() / "config.toml").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(output().find("Zembric donor"), std::string::npos) << output();

  // The handshake, checked by the user side.
  const auto key = handshake_as_user(*peer);
  ASSERT_EQ(key.size(), 64u);

  // A task held running, a second refused for concurrency, then the result.
  std::ofstream(hold_file()) << "hold";
  const std::string envelope =
      python({"seal", key}, nlohmann::json{{"task_id", kProcessDelegation},
                                           {"prompt", "say hello"},
                                           {"allowed_tools", nlohmann::json::array()},
                                           {"mcp_config", nlohmann::json::object()},
                                           {"max_turns", 0}}
                                .dump());
  send_assignment(*peer, kProcessDelegation, envelope);
  const auto accepted = wait_frame(*peer, "task_accepted");
  ASSERT_TRUE(accepted.has_value()) << output();
  EXPECT_EQ((*accepted)["task_id"], kProcessDelegation);
  send_assignment(*peer, kSecondTask, envelope);
  const auto refused = wait_frame(*peer, "task_rejected");
  ASSERT_TRUE(refused.has_value()) << output();
  EXPECT_EQ((*refused)["task_id"], kSecondTask);
  EXPECT_EQ((*refused)["reason"], "max_concurrency");
  // The donor pipe's status counts the running task, and a paused donor says
  // that it still admits.
  async::Runtime client;
  client.block_on([&]() -> async::Task<void> {
    const auto socket = (home() / "donor.sock").string();
    auto status = co_await ipc::call<ipc::method::Status>(socket, ipc::ServingMode::donor);
    EXPECT_EQ(status.tasks_in_flight, 1);
    co_await ipc::call<ipc::method::Pause>(socket, ipc::ServingMode::donor);
    status = co_await ipc::call<ipc::method::Status>(socket, ipc::ServingMode::donor);
    EXPECT_EQ(status.state, ipc::DaemonRunState::paused);
    EXPECT_EQ(status.tasks_in_flight, 1);
    EXPECT_NE(status.last_error.value_or("").find("still admitted"), std::string::npos);
  });
  std::filesystem::remove(hold_file());
  const auto result = wait_frame(*peer, "task_result");
  ASSERT_TRUE(result.has_value()) << output();
  const auto opened = python({"open", key, (*result)["encrypted_envelope"]});
  EXPECT_NE(opened.find("gemini answer"), std::string::npos) << opened << "\n" << output();
  // The model tool held none of the donor's connections.
  const auto listing = test::read_file(descriptors_file());
  EXPECT_NE(listing.find(" 2 -> "), std::string::npos) << listing;
  EXPECT_EQ(test::descriptors_above_stderr(listing), std::vector<std::string>{}) << listing;

  // The relay drops every connection at once: 1, 2, 4 s apart, although each
  // token refresh after a drop succeeds.
  std::vector<Clock::time_point> reconnects;
  auto* current = peer;
  for (int drop = 0; drop < 3; ++drop) {
    current->drop();
    current = service_.relay().next_peer(60s);
    ASSERT_NE(current, nullptr) << output();
    reconnects.push_back(Clock::now());
  }
  const auto gap = [&](std::size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(reconnects[i] - reconnects[i - 1]);
  };
  EXPECT_GE(gap(1), 1800ms);
  EXPECT_GE(gap(2), 3800ms);
  std::vector<std::uint64_t> waits;
  std::istringstream lines(output());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("relay loop disconnected") == std::string::npos) continue;
    waits.push_back(frame_json(line)["fields"]["retry_in_secs"].get<std::uint64_t>());
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1, 2, 4})) << output();
  // The donor's own log shows the waits too: each reconnect comes at least
  // the back-off after the one before.
  std::vector<util::Timestamp> connected;
  // The donor logs a connection once its side of the handshake is done,
  // which can come after the relay has seen it.
  test::wait_until([&] {
    connected.clear();
    std::istringstream log_lines(output());
    for (std::string line; std::getline(log_lines, line);) {
      if (line.find("donor daemon connected to relay") == std::string::npos) continue;
      connected.push_back(util::parse_rfc3339(frame_json(line)["timestamp"].get<std::string>()));
    }
    return connected.size() == 4;
  });
  ASSERT_EQ(connected.size(), 4u) << output();
  for (std::size_t i = 2; i < connected.size(); ++i) {
    EXPECT_GE(connected[i] - connected[i - 1], std::chrono::seconds(1 << (i - 1))) << output();
  }

  // The resumed connection serves: a handshake on it is answered.
  EXPECT_EQ(handshake_as_user(*current).size(), 64u) << output();
  daemon->kill_now();
}

// A warm chat's turns are tasks of one delegation under one session key: the
// key outlives each task and goes only when the service says the delegation
// is over. A turn after that cannot be opened, and its failure goes back to
// the service with the reason.
TEST_F(DonorProcessTest, ADelegationsKeyServesEveryTurnUntilTheServiceEndsIt) {
  service_.on("PATCH", "/tasks/*/result", test::StandinResponse::json(200, "{}"));
  auto daemon = start({"--max-concurrent", "1"});
  auto* peer = service_.relay().next_peer(60s);
  ASSERT_NE(peer, nullptr) << output();
  const auto key = handshake_as_user(*peer);
  const auto turn = [&](const std::string& prompt) {
    return python({"seal", key}, nlohmann::json{{"task_id", kProcessDelegation},
                                                {"prompt", prompt},
                                                {"allowed_tools", nlohmann::json::array()},
                                                {"mcp_config", nlohmann::json::object()},
                                                {"max_turns", 0}}
                                     .dump());
  };

  for (const std::string prompt : {"first turn", "second turn", "third turn"}) {
    SCOPED_TRACE(prompt);
    const auto sent = peer->texts().size();
    send_assignment(*peer, kProcessDelegation, turn(prompt));
    const auto result = wait_frame(*peer, "task_result", sent);
    ASSERT_TRUE(result.has_value()) << output();
    EXPECT_NE(python({"open", key, (*result)["encrypted_envelope"]}).find("gemini answer"),
              std::string::npos);
  }

  peer->send_text(nlohmann::json{{"type", "task_state"},
                                 {"delegation_id", kProcessDelegation},
                                 {"state", "COMPLETED"},
                                 {"timestamp", util::format_rfc3339(util::now_utc())}}
                      .dump());
  ASSERT_TRUE(test::wait_until([&] {
    return output().find("delegation ended at the service") != std::string::npos;
  })) << output();
  send_assignment(*peer, kProcessDelegation, turn("a turn after the end"));
  std::optional<nlohmann::json> reported;
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& request : service_.requests()) {
      if (request.method == "PATCH") reported = nlohmann::json::parse(request.body);
    }
    return reported.has_value();
  })) << output();
  EXPECT_EQ((*reported)["success"], false);
  EXPECT_NE((*reported)["result"].get<std::string>().find("no session key for delegation " +
                                                          kProcessDelegation),
            std::string::npos)
      << *reported;
  daemon->kill_now();
}

TEST_F(DonorProcessTest, ATaskAboveTheRemainingCapacityIsRefused) {
  auto daemon = start({"--per-task-tokens", "1000000000000000"});
  auto* peer = service_.relay().next_peer(60s);
  ASSERT_NE(peer, nullptr) << output();
  send_hello(*peer);
  send_assignment(*peer, kSecondTask, "");
  const auto refused = wait_frame(*peer, "task_rejected");
  ASSERT_TRUE(refused.has_value()) << output();
  EXPECT_EQ((*refused)["reason"], "insufficient_capacity");
  EXPECT_NE(output().find("rejecting task: insufficient token capacity"), std::string::npos);
  daemon->kill_now();
}

// The service refuses the donor terms and keeps no donor settings: both are
// warnings, and the daemon serves on its configuration's values. A second
// donor daemon gets through its start-up (its banner) and then ends on the
// pipe that the first one holds, instead of running on without it.
TEST_F(DonorProcessTest, ARefusingServiceIsWarnedAboutAndASecondDaemonEndsOnThePipe) {
  service_.on("POST", "/api/donor/enrol", test::StandinResponse::text(500, "terms are down"));
  service_.on("GET", "/api/donor/settings", test::StandinResponse::text(404, "no donor profile"));
  auto daemon = start({"--max-concurrent", "3", "--weekly-budget", "700000"});
  ASSERT_NE(service_.relay().next_peer(60s), nullptr) << output();
  EXPECT_NE(output().find("donor ToS enrolment failed"), std::string::npos) << output();
  EXPECT_NE(output().find("could not fetch donor settings — using local config defaults"),
            std::string::npos)
      << output();
  async::Runtime client;
  client.block_on([&]() -> async::Task<void> {
    const auto settings = co_await ipc::call<ipc::method::SettingsGet>(
        (home() / "donor.sock").string(), ipc::ServingMode::donor);
    EXPECT_EQ(settings.max_concurrent, 3);
    EXPECT_EQ(settings.daily_token_budget, std::optional<std::uint64_t>(700000));
  });

  const auto second = test::run_process(argv(), {.input = "", .env = env()});
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("Error: IPC server exited"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("Zembric donor"), std::string::npos) << second.err;
  daemon->kill_now();
}

// The five-step dialogue on a real terminal, on a machine with neither
// model tool: the answers end up in config.toml, and the daemon goes on.
TEST_F(DonorProcessTest, TheSetupDialogueOnATerminalWritesTheAnswers) {
  test::TmuxSession terminal(home(),
                             {ZEMBRIC_DAEMON_BINARY, "--mode", "donor", "--relay-url",
                              service_.base_url(), "--access-token", "from-the-command-line"},
                             {{"HOME", home().string()},
                              {"PATH", "/usr/bin:/bin"},
                              {"NPM_CONFIG_PREFIX", npm_.path().string()},
                              {"ZEMBRIC_LOG", "error"},
                              {"ZEMBRIC_TEST_IPC_SOCKET", (home() / "donor.sock").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", ""},
                              {"NO_PROXY", "127.0.0.1,localhost"},
                              {"no_proxy", "127.0.0.1,localhost"}});
  ASSERT_TRUE(terminal.wait_for("Choice [1]:")) << terminal.screen();
  terminal.type_line("1");
  ASSERT_TRUE(terminal.wait_for("[3] Claude Haiku 4.5  (claude-haiku-4-5)")) << terminal.screen();
  terminal.type_line("3");
  ASSERT_TRUE(terminal.wait_for("Press Enter once installed")) << terminal.screen();
  terminal.type_line("");
  ASSERT_TRUE(terminal.wait_for("Number [2]:")) << terminal.screen();
  terminal.type_line("300");
  ASSERT_TRUE(terminal.wait_for("[none]:")) << terminal.screen();
  terminal.type_line("500");
  ASSERT_TRUE(terminal.wait_for("Starting donor daemon...")) << terminal.screen();
  EXPECT_TRUE(terminal.wait_for("weekly_budget  : 500000 tokens")) << terminal.screen();

  const auto config = test::read_file(product_dir() / "config.toml");
  EXPECT_NE(config.find("donor_model = \"claude-haiku-4-5\""), std::string::npos) << config;
  EXPECT_NE(config.find("max_concurrent_tasks = 2"), std::string::npos) << config;
  EXPECT_NE(config.find("weekly_token_budget = 500000"), std::string::npos) << config;
  EXPECT_EQ(config.find("from-the-command-line"), std::string::npos) << config;
  // The donor run goes on with the answers.
  EXPECT_NE(service_.relay().next_peer(60s), nullptr) << terminal.screen();
}

// --pick-model on a terminal: only models whose tool is installed are
// offered, and the choice is published to the service.
TEST_F(DonorProcessTest, ThePickerPublishesTheChosenModels) {
  service_.on(
      "GET", "/api/models",
      test::StandinResponse::json(
          200,
          R"([{"wireId":"gemini-2.5-flash","displayName":"Gemini 2.5 Flash","provider":"Google"},)"
          R"({"wireId":"gemini-2.5-pro","displayName":"Gemini 2.5 Pro","provider":"Google"},)"
          R"({"wireId":"claude-opus-4-8","displayName":"Claude Opus 4.8","provider":"Anthropic"}])"));
  service_.on("PUT", "/api/donor/models", test::StandinResponse::json(200, "{}"));
  test::TmuxSession terminal(home(),
                             {ZEMBRIC_DAEMON_BINARY, "--mode", "donor", "--relay-url",
                              service_.base_url(), "--pick-model"},
                             {{"HOME", home().string()},
                              {"PATH", bin_.path().string() + ":/usr/bin:/bin"},
                              {"NPM_CONFIG_PREFIX", npm_.path().string()},
                              {"ZEMBRIC_LOG", "error"},
                              {"ZEMBRIC_TEST_IPC_SOCKET", (home() / "donor.sock").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", ""},
                              {"NO_COLOR", "1"},
                              {"NO_PROXY", "127.0.0.1,localhost"},
                              {"no_proxy", "127.0.0.1,localhost"}});
  ASSERT_TRUE(terminal.wait_for("Select the models to serve")) << terminal.screen();
  ASSERT_TRUE(terminal.wait_for("[gemini-2.5-pro]")) << terminal.screen();
  EXPECT_EQ(terminal.screen().find("claude-opus-4-8"), std::string::npos) << terminal.screen();
  terminal.send_key("Down");
  terminal.send_key("Space");
  terminal.send_key("Enter");
  ASSERT_TRUE(terminal.wait_for("serving   gemini-2.5-pro")) << terminal.screen();
  std::optional<std::string> body;
  for (const auto& request : service_.requests()) {
    if (request.method == "PUT" && request.path == "/api/donor/models") body = request.body;
  }
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(
      *body,
      R"({"capabilities":[{"available":true,"backendKind":"CLI_AGENT","maxConcurrent":2,"model":"gemini-2.5-pro"}]})");
}

}  // namespace
}  // namespace zembric::donor
