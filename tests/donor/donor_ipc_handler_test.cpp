// The donor pipe as its clients see it: the MCP bridge of a task, whose tool
// call travels to the user (played by the test on the relay stand-in) and
// back; the simple methods answered from the donor state; the user-mode
// methods refused; and a client of another user turned away.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/daemon_config.hpp"
#include "donor/donor_harness.hpp"
#include "mcp/bridge_server.hpp"
#include "support/run_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::donor::testing {
namespace {

using Json = nlohmann::json;
using protocol::PermissionDecision;

const auto kIpcDelegation = util::Uuid::parse("0b6e6a52-0a9d-4c4e-9f5b-3c2d1e0f9a81");
const auto kIpcHook = util::Uuid::parse("5f0c1a2b-3c4d-4e6f-8a9b-0c1d2e3f4a5b");

class DonorPipeTest : public test::TempHomeTest {
 protected:
  // Members are initialised before this body runs, so the random key is ready here. The tests open
  // and seal every envelope with this same key_, and the donor finds it under kIpcDelegation.
  DonorPipeTest() { state_->store_session_key(kIpcDelegation, key_); }

  // The bridge of the delegation's task, fed `input` as its standard input;
  // its answer lines.
  std::future<std::vector<Json>> run_bridge(const std::string& input) {
    const auto in_path = home() / "bridge-in.txt";
    // The temporary stream closes at the end of this statement, so the whole request is on disk
    // before the thread below opens the file.
    std::ofstream(in_path) << input;
    // The bridge needs its own thread because its call waits for replies that the test sends
    // meanwhile. A future from std::async also waits in its destructor, so the thread cannot
    // outlive the fixture it captures through this.
    return std::async(std::launch::async, [this, in_path] {
      const auto out_path = home() / "bridge-out.txt";
      // A regular file ends right after the request, so the bridge is not left waiting for more
      // input; the test still expects the pending answer to be written.
      const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      async::Runtime runtime;
      runtime.block_on([&] {
        return mcp::serve_mcp_bridge(mcp::BridgeSetup{.delegation_id = kIpcDelegation,
                                                      .pipe_path = donor_.socket_path(),
                                                      .input_fd = in,
                                                      .output_fd = out,
                                                      .timing = {}});
      });
      ::close(in);
      ::close(out);
      // The answers are read only after the bridge has returned and both descriptors are closed. A
      // line that is not JSON throws here, and the future rethrows it from get().
      std::vector<Json> lines;
      std::ifstream answers(out_path);
      for (std::string line; std::getline(answers, line);) lines.push_back(Json::parse(line));
      return lines;
    });
  }

  test::RelayStandin relay_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<DonorState> state_ = new_donor_state(core::DaemonConfig{});
  SessionKey key_ = random_session_key();
  // Must stay the last member: its initialiser uses relay_, state_ and clock_, and reverse
  // destruction order ends the donor while those still exist.
  DonorHarness donor_{relay_, home() / "donor.sock", state_, ForwardingTiming{.clock = clock_}};
};

TEST_F(DonorPipeTest, BridgeToolCallIsVettedAndAnsweredOnTheUsersSide) {
  // The server is not allowed by default, which is why a permission request is expected as the
  // second frame.
  state_->set_delegation_mcp_catalog(
      kIpcDelegation,
      {{.name = "notes", .transport = "stdio", .tools = {}, .allowed_by_default = false}});
  // The matcher covers the tool name mcp__notes__add that the hook is later shown, so a hook run
  // is expected before anything else.
  state_->set_delegation_hook_catalog(kIpcDelegation, {{.hook_id = kIpcHook,
                                                        .event = "PreToolUse",
                                                        .matcher = "mcp__*",
                                                        .description = std::nullopt,
                                                        .timeout_ms = 5000}});
  // The bridge's tool is a generic one for the server "notes"; the real tool and its arguments sit
  // inside. From mcp__notes__call with tool "add" and args {"text":"hi"}, the hook gets
  // mcp__notes__add with {"text":"hi"}.
  const Json arguments = {{"tool", "add"}, {"args", {{"text", "hi"}}}};
  auto bridge =
      run_bridge(Json({{"jsonrpc", "2.0"},
                       {"id", 7},
                       {"method", "tools/call"},
                       {"params", {{"name", "mcp__notes__call"}, {"arguments", arguments}}}})
                     .dump() +
                 "\n");

  // The hook, then the permission, then the call itself, each answered by
  // the user.
  const auto hook = std::get<protocol::HookRunPayload>(sent_frame(donor_.user(), 0).payload());
  // A hook sees the server's own tool, with that tool's arguments.
  const auto hook_run = open_call<protocol::HookRunEnvelope>(hook, key_);
  EXPECT_EQ(hook_run.tool_name, "mcp__notes__add");
  EXPECT_EQ(hook_run.tool_args, Json({{"text", "hi"}}));
  // Each reply repeats the call_id of the frame it answers and is sealed with the delegation's
  // key. The frame indexes 0, 1 and 2 pin the order of hook, permission and call.
  donor_.user().send_text(reply_text<protocol::HookResultPayload>(
      kIpcDelegation, hook.call_id,
      protocol::HookResultEnvelope{protocol::HookDecision::allow, std::nullopt, std::nullopt},
      key_));
  const auto permission =
      std::get<protocol::PermissionRequestPayload>(sent_frame(donor_.user(), 1).payload());
  EXPECT_EQ(open_call<protocol::PermissionRequestEnvelope>(permission, key_),
            (protocol::PermissionRequestEnvelope{"notes", "add", std::nullopt}));
  donor_.user().send_text(reply_text<protocol::PermissionGrantPayload>(
      kIpcDelegation, permission.call_id,
      protocol::PermissionGrantEnvelope{PermissionDecision::allow_for_session, 60u, std::nullopt},
      key_));
  // Unlike the hook, the user's side receives the outer name and the arguments exactly as the
  // bridge client sent them.
  const auto call = std::get<protocol::ToolCallPayload>(sent_frame(donor_.user(), 2).payload());
  EXPECT_EQ(open_call<protocol::ToolCallEnvelope>(call, key_),
            (protocol::ToolCallEnvelope{"mcp__notes__call", arguments}));
  donor_.user().send_text(reply_text<protocol::ToolResultPayload>(
      kIpcDelegation, call.call_id,
      protocol::ToolResultEnvelope{true, Json("added note 3"), std::nullopt}, key_));

  // Waits for the bridge to finish, so the state checks below see the completed call: nothing
  // pending, and one grant kept because the user chose allow_for_session.
  const auto lines = bridge.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], 7);
  EXPECT_EQ(lines[0]["result"],
            Json({{"content", {{{"type", "text"}, {"text", "added note 3"}}}}}));
  EXPECT_EQ(state_->holdings().pending_calls, 0u);
  EXPECT_EQ(state_->holdings().session_grants, 1u);
}

TEST_F(DonorPipeTest, SimpleMethodsAnswerFromTheDonorState) {
  // Every call is waited for with get() before the next is sent, so each status reflects the pause
  // or resume just before it.
  EXPECT_EQ(donor_.call<ipc::method::Status>({}).get().state, ipc::DaemonRunState::running);
  donor_.call<ipc::method::Pause>({}).get();
  EXPECT_EQ(donor_.call<ipc::method::Status>({}).get().state, ipc::DaemonRunState::paused);
  donor_.call<ipc::method::Resume>({}).get();
  const auto status = donor_.call<ipc::method::Status>({}).get();
  EXPECT_EQ(status.state, ipc::DaemonRunState::running);
  EXPECT_EQ(status.version, "0.4.15");
  EXPECT_EQ(status.coins_earned, 0.0);
  EXPECT_TRUE(donor_.call<ipc::method::RecentTasks>({}).get().empty());

  // Mixes set and unset optional fields, so the round trip must keep a start of "22" without an
  // end.
  const ipc::DaemonSettings settings{.max_concurrent = 4,
                                     .quiet_hours_start = "22",
                                     .quiet_hours_end = std::nullopt,
                                     .daily_token_budget = std::nullopt,
                                     .content_categories_excluded = {}};
  donor_.call<ipc::method::SettingsSet>(settings).get();
  EXPECT_EQ(donor_.call<ipc::method::SettingsGet>({}).get(), settings);

  // A fresh random id has no stored catalog; the answer is an empty result, not an error.
  EXPECT_EQ(donor_.call<ipc::method::McpGetCatalog>({.delegation_id = util::Uuid::v4()}).get(),
            ipc::McpGetCatalogResult{});

  // Even with default parameters the error names the mode, not the missing values. The method name
  // is put in front of the message, so it appears twice here.
  EXPECT_EQ(remote_error_of(donor_.call<ipc::method::DelegationSubmit>({})),
            "delegation.submit failed: delegation.submit is only available in user mode");
  EXPECT_EQ(remote_error_of(donor_.call<ipc::method::PermissionRespond>({})),
            "permission.respond failed: permission.respond is only available in user mode");
  EXPECT_EQ(remote_error_of(donor_.call<ipc::method::Shutdown>({})),
            "shutdown failed: shutdown not supported in this mode");
}

TEST_F(DonorPipeTest, OnlyTheDonorsOwnUserIsServed) {
  if (::getuid() != 0) GTEST_SKIP() << "switching users needs root";
  // Open the file permissions on purpose: the peer check must stand alone.
  std::filesystem::permissions(home(), std::filesystem::perms(0755));
  // On Linux, connecting to a Unix socket needs search permission on its directories and write
  // permission on the socket itself; without both, the other user's empty output could come from
  // the file system.
  std::filesystem::permissions(donor_.socket_path(), std::filesystem::perms(0666));
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"status"})"
                              "\n";
  const std::vector<std::string> socat = {"socat", "-", "UNIX-CONNECT:" + donor_.socket_path()};
  // Prefixes the same socat command, so the two runs differ only in user, group and supplementary
  // groups.
  std::vector<std::string> as_other = {"setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups"};
  as_other.insert(as_other.end(), socat.begin(), socat.end());
  EXPECT_EQ(test::run_process(as_other, {.input = request, .env = {}}).out, "");
  // The control run: the same request over the same socket is answered for the donor's own user,
  // so the silence above is not due to a malformed request or a dead socket.
  EXPECT_NE(test::run_process(socat, {.input = request, .env = {}}).out.find("\"running\""),
            std::string::npos);
}

}  // namespace
}  // namespace zembric::donor::testing
