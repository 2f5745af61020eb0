#pragma once
// Tool calls made in-process against the service stand-in (account and
// platform endpoints) and a scripted user daemon serving the real IPC server
// on a socket of the test. Time of the routing mode is the test's own clock;
// tokens live in memory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/service_session.hpp"
#include "async/runtime.hpp"
#include "core/token_store.hpp"
#include "ipc/basic_handler.hpp"
#include "platform_mcp/tool_call.hpp"
#include "support/account_standin.hpp"
#include "support/ipc_server_thread.hpp"
#include "support/platform_standin.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::platform_mcp::tool_tests {

// The task the tools act on.
inline const util::Uuid kTask = util::Uuid::parse("6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f");

using Json = nlohmann::json;

// The user daemon's side of the task tools, answering from a script and
// recording what it was asked.
class ScriptedUserDaemon : public ipc::BasicIpcHandler {
 public:
  ScriptedUserDaemon() : BasicIpcHandler("0.4.15", std::chrono::steady_clock::now()) {}

  struct Script {
    std::optional<std::string> submit_error;
    ipc::DelegationSubmitResult submitted;
    std::optional<std::string> await_error;
    ipc::DelegationAwaitOutcome outcome{ipc::DelegationPending{}};
    std::string output;
    std::vector<ipc::PendingPermissionPrompt> pending;
    // delegation.await_result waits until release() (at most kHoldBound).
    bool hold_result = false;
  };
  static constexpr auto kHoldBound = std::chrono::seconds(20);
  struct Seen {
    std::vector<ipc::DelegationSubmitParams> submits;
    std::vector<ipc::DelegationAwaitResultParams> awaits;
    std::vector<ipc::PermissionRespondParams> responses;
    int pending_queries = 0;
  };

  // A daemon that accepts every submission with these estimates.
  static Script accepting(util::Uuid id, std::uint64_t low, std::uint64_t high) {
    Script s;
    s.submitted.delegation_id = id;
    s.submitted.estimated_coins_low = low;
    s.submitted.estimated_coins_high = high;
    return s;
  }

  void script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }
  void release() { released_ = true; }
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  async::Task<ipc::DelegationSubmitResult> delegation_submit(
      ipc::DelegationSubmitParams params) const override;
  async::Task<ipc::DelegationAwaitOutcome> delegation_await_result(
      ipc::DelegationAwaitResultParams params) const override;
  async::Task<ipc::DelegationOutputChunk> delegation_peek_output(
      ipc::DelegationPeekOutputParams params) const override;
  async::Task<std::optional<ipc::PendingPermissionPrompt>> permission_next_pending(
      ipc::PermissionNextPendingParams params) const override;
  async::Task<void> permission_respond(ipc::PermissionRespondParams params) const override;

 private:
  mutable std::mutex mutex_;
  Script script_;
  mutable Seen seen_;
  std::atomic<bool> released_{false};
};

struct ToolReply {
  std::string text;
  bool is_error = false;
};

class ToolsTest : public zembric::test::TempHomeTest {
 protected:
  ToolsTest();

  // One tools/call through the whole frame.
  ToolReply call(std::string name, Json args = Json::object());
  ToolReply call_params(Json params);

  void log_out() { stored_tokens_->reset(); }
  void start_user_daemon();

  // The requests that reached the service, token refreshes left out.
  std::vector<zembric::test::StandinRequest> service_requests() const;

  std::chrono::steady_clock::time_point now_{};

 private:
  zembric::test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  zembric::test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  zembric::test::ScopedEnv cert_file_{"SSL_CERT_FILE", std::nullopt};

 protected:
  zembric::test::ServiceStandin service;
  zembric::test::AccountStandin account{service};
  zembric::test::PlatformStandin platform{service};
  std::shared_ptr<ScriptedUserDaemon> user_daemon = std::make_shared<ScriptedUserDaemon>();
  std::optional<core::X25519KeyPair> user_keys;
  std::string socket_path;

 private:
  std::shared_ptr<std::optional<core::TokenSet>> stored_tokens_;
  std::unique_ptr<zembric::test::IpcServerThread> daemon_thread_;
  account::ServiceSession session_;
  ZembricModeState mode_;
};

}  // namespace zembric::platform_mcp::tool_tests
