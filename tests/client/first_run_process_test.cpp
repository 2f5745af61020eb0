// A member's first hour, as whole processes against the stand-in of the
// service: a chat started without a login signs in first; a service that
// cannot be reached is named by the transport's reason; and a relay outage
// in the middle of a chat turn, through a real user daemon and a real donor
// daemon, ends with the answer and a word about the dropped connection, also
// when the donor answered while the user daemon was away.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account/access_token.hpp"
#include "daemon_processes.hpp"
#include "signed_in_user.hpp"
#include "support/background_process.hpp"
#include "support/full_service_standin.hpp"
#include "support/run_process.hpp"
#include "support/temp_home.hpp"
#include "util/time.hpp"

namespace zembric::client {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::optional<std::string>>;

bool output_contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Stores a login under `home` as `zembric login` would have.
void store_login(const std::filesystem::path& home, const std::string& access,
                 const std::string& refresh) {
  test::ScopedEnv as_member("HOME", home.string());
  account::open_device_token_store()->save(
      core::TokenSet(access, refresh, util::now_utc() + std::chrono::hours(1)));
}

class FirstRunProcessTest : public MemberTest {
 protected:
  // The member's environment; `base` is where the service is.
  Environment member_env(const std::string& base) const {
    return {{"HOME", home().string()},
            {"ZEMBRIC_TEST_IPC_SOCKET", socket_path()},
            {"ZEMBRIC_RELAY_URL", base},
            {"ZEMBRIC_POLICY_PUBKEY", standin_.policy.public_key_b64()},
            {"ZEMBRIC_LOG", "error"},
            {"ZEMBRIC_LOG_FILTER", std::nullopt},
            {"NO_COLOR", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  // `zembric-daemon <args>` as the member runs it, with standard input piped.
  test::ProcessResult run_client(std::vector<std::string> args, std::string input,
                                 const std::string& base) const {
    args.insert(args.begin(), {ZEMBRIC_DAEMON_BINARY, "--relay-url", base});
    return test::run_process(args, {.input = std::move(input), .env = member_env(base)});
  }
};

// Without a login the user daemon the chat starts could not reach the relay
// and would end at once: the chat signs in first, as the one-shot does.
TEST_F(FirstRunProcessTest, AChatWithoutALoginSignsInBeforeItStarts) {
  standin_.grant.set_authorize_answer(test::StandinResponse::json(
      200, test::DeviceGrantStandin::authorize_body(/*interval=*/0, /*expires_in=*/600)));
  standin_.grant.script({test::DeviceGrantStandin::success("access-chat", "refresh-chat")});

  const auto chat = run_client({"chat"}, "", standin_.service.base_url());
  EXPECT_EQ(chat.status, 0) << chat.err << daemon_log();
  EXPECT_TRUE(output_contains(chat.err, "Logged in")) << chat.err;
  EXPECT_TRUE(output_contains(chat.err, "Session ended.")) << chat.err;
  const auto stored = account::open_device_token_store()->load();
  EXPECT_EQ(stored ? stored->access_token : "", "access-chat");
  EXPECT_EQ(user_daemons_with_home(home()).size(), 1u) << daemon_log();
}

// A service that cannot be reached fails the turn with the transport's own
// reason, not only the call it was.
TEST_F(FirstRunProcessTest, AnUnreachableServiceIsNamedByTheTransportsReason) {
  store_login(home(), "access-1", "refresh-1");
  std::string closed;
  {
    test::ServiceStandin gone;
    closed = gone.base_url();
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"one-shot",
       {"delegate", "--prompt", "x"},
       "",
       1,
       "Error: task submission failed: delegation.submit failed: POST " + closed +
           "/delegations/daemon-submit: connection refused"},
      {"chat",
       {"chat"},
       "hello\n",
       0,
       "turn failed: task submission failed: chat_session.send failed: POST " + closed +
           "/api/chat/conversations: connection refused"},
  };
  for (const auto& c : cases) {
    const auto result = run_client(c.args, c.input, closed);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
    EXPECT_TRUE(output_contains(result.err, c.failure)) << c.name << ": " << result.err;
  }
}

// The relay goes away for six seconds while the donor runs a chat turn. Both
// daemons reconnect; the service knows the donor again by its login, so the
// result it sends on its new connection reaches the user; the chat says that
// the connection dropped, then shows the answer. When the donor is back
// first and answers while the user daemon is still refused, the service
// keeps the answer, and the user daemon takes it once it is back. Either way
// the session is settled and nothing stays held.
TEST_F(FirstRunProcessTest, ARelayOutageMidTurnEndsWithTheAnswer) {
  const auto base = standin_.service.base_url();
  auto& relay = standin_.service.relay();
  standin_.delegations.set_donor_return_grace(60s);
  standin_.service.on(
      "POST", "/api/donor/heartbeat",
      test::StandinResponse::json(200, R"({"profileId":"7d444840-9dc0-11d1-b245-5ffdce74fad2",)"
                                       R"("lastHeartbeatAt":"2026-01-01T00:00:00Z",)"
                                       R"("snapshotsRecorded":1,"nextHeartbeatSeconds":60})"));
  // Two members, each with a login of its own that refreshes on its own.
  standin_.account.add_token_family("donor-access", "donor-refresh");
  standin_.account.add_token_family("user-access", "user-refresh");
  store_login(home(), "user-access", "user-refresh");

  // The donor's model tool is the stand-in claude, held while the hold file
  // exists.
  const test::TempDir donor_home;
  const test::TempDir bin;
  const test::TempDir tmp;
  store_login(donor_home.path(), "donor-access", "donor-refresh");
  const auto hold = tmp.path() / "claude.hold";
  {
    std::ofstream wrapper(bin.path() / "claude");
    wrapper << "#!/bin/sh\nwhile [ -e '" << hold.string() << "' ]; do sleep 0.05; done\nexec '"
            << ZEMBRIC_SOURCE_DIR << "/tests/support/fake_tools/claude' \"$@\"\n";
  }
  std::filesystem::permissions(bin.path() / "claude", std::filesystem::perms::owner_all);
  const auto donor_output = donor_home.path() / "donor-output.txt";
  const test::BackgroundProcess donor(
      {ZEMBRIC_DAEMON_BINARY, "--mode", "donor", "--relay-url", base},
      {{"HOME", donor_home.path().string()},
       {"PATH", bin.path().string() + ":/usr/bin:/bin"},
       {"TMPDIR", tmp.path().string()},
       {"ZEMBRIC_LOG", "info"},
       {"ZEMBRIC_LOG_FILTER", std::nullopt},
       {"ZEMBRIC_TEST_IPC_SOCKET", (donor_home.path() / "donor.sock").string()},
       {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
       {"DISPLAY", std::nullopt},
       {"NO_COLOR", "1"},
       {"NO_PROXY", "127.0.0.1,localhost"},
       {"no_proxy", "127.0.0.1,localhost"}},
      donor_output.string());
  const auto donor_said = [&] { return test::read_file(donor_output); };
  ASSERT_TRUE(standin_.delegations.wait_for_donors(1, 60s)) << donor_said();

  struct Row {
    const char* name;
    bool donor_answers_alone;
  };
  for (const auto& row : {Row{"both_back_first", false}, Row{"donor_answers_alone", true}}) {
    SCOPED_TRACE(row.name);
    std::ofstream(hold) << "hold";
    const auto earlier = standin_.delegations.delegation_ids().size();
    test::ProcessResult chat;
    std::thread member([&] {
      chat = run_client({"chat", "--timeout", "120"}, "hello there\n", base);
    });
    const auto turn_id = [&]() -> std::optional<std::string> {
      const auto ids = standin_.delegations.delegation_ids();
      if (ids.size() <= earlier) return std::nullopt;
      return ids.back();
    };
    const auto running = [&] {
      const auto id = turn_id();
      return id && standin_.delegations.wait_for_state(*id, "RUNNING", 0ms);
    };
    const bool started = test::wait_until(running, 90s);
    EXPECT_TRUE(started) << donor_said() << daemon_log();

    if (started) {
      // The outage: the user daemon tries again and is refused before it ends.
      const auto outage_start = std::chrono::steady_clock::now();
      const auto upgrades_before = relay.upgrades().size();
      relay.cut();
      EXPECT_TRUE(standin_.delegations.wait_for_connections(0, 0, 30s));
      const auto user_tried = [&] {
        const auto upgrades = relay.upgrades();
        return std::any_of(upgrades.begin() + static_cast<std::ptrdiff_t>(upgrades_before),
                           upgrades.end(),
                           [](const auto& upgrade) { return upgrade.target == "/ws/user"; });
      };
      EXPECT_TRUE(test::wait_until(user_tried, 60s)) << daemon_log();
      std::this_thread::sleep_until(outage_start + 6s);  // the outage's own length
      if (row.donor_answers_alone) {
        // The donor is back and answers while the user daemon is still away.
        relay.restore("/ws/donor");
        EXPECT_TRUE(standin_.delegations.wait_for_connections(0, 1, 90s)) << donor_said();
        std::filesystem::remove(hold);
        EXPECT_TRUE(standin_.delegations.wait_for(
            *turn_id(), [](const auto& d) { return d.result_frame.has_value(); }, 90s))
            << donor_said();
      }
      relay.restore();
      // Both come back, each on its own back-off.
      EXPECT_TRUE(standin_.delegations.wait_for_connections(1, 1, 90s)) << daemon_log();
    }
    // The donor's tool answers now; the donor sends the result once it is
    // connected again.
    std::filesystem::remove(hold);
    member.join();

    EXPECT_EQ(chat.status, 0) << chat.err << daemon_log() << donor_said();
    EXPECT_TRUE(output_contains(chat.out + chat.err, "stand-in answer to")) << chat.out << chat.err;
    EXPECT_TRUE(output_contains(chat.err, "the relay connection dropped")) << chat.err;
    const auto id = turn_id();
    ASSERT_TRUE(id.has_value());
    const auto delegation = standin_.delegations.delegation(*id);
    std::string upgrades;
    for (const auto& upgrade : relay.upgrades()) {
      upgrades += upgrade.target + " " + upgrade.authorization + "\n";
    }
    EXPECT_EQ(delegation->state, "COMPLETED")
        << delegation->failure_reason.value_or("") << "\n"
        << upgrades << chat.err << donor_said() << daemon_log();
    EXPECT_EQ(standin_.wallet.escrow(), 0);
  }
}

}  // namespace
}  // namespace zembric::client
