#pragma once
// Helpers of the IPC tests: a server on its own runtime thread, plain
// blocking socket clients, socat as an independent client, and a handler
// whose every operation answers from a script.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "support/ipc_server_thread.hpp"
#include "support/run_task.hpp"

namespace zembric::ipc::test {

// How long a test waits for what should happen: only a failing test waits
// this long, and a passing one must hold on a busy machine (a 5 MiB request
// line took over 20 s to answer under the sanitizers at a load of 50).
inline constexpr auto kEventBound = std::chrono::seconds(60);

using ServerThread = zembric::test::IpcServerThread;

using zembric::test::run_task;

// A blocking client connection with bounded waits.
class RawConnection {
 public:
  explicit RawConnection(const std::string& socket_path);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  void close_write();
  // Everything until the server closes the connection.
  std::string read_to_end();
  // One line with its line feed.
  std::string read_line();

 private:
  bool read_some();

  int fd_ = -1;
  std::string pending_;
};

// Sends `input`, closes the sending side and returns all the server sent.
std::string exchange_raw(const std::string& socket_path, std::string_view input);

// socat connected to a socket, optionally as another user (through setpriv).
class Socat {
 public:
  explicit Socat(const std::string& socket_path, std::optional<uid_t> as_user = std::nullopt);
  ~Socat();
  Socat(const Socat&) = delete;
  Socat& operator=(const Socat&) = delete;

  void send(std::string_view bytes);
  void close_input();
  std::string read_line();
  std::string read_to_end();
  // The exit status once socat has ended.
  int wait();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

// A gate that a handler operation waits on until the test opens it.
class Gate {
 public:
  void open() { promise_.set_value(); }
  async::Task<void> wait() const;

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Every operation answers from fixed data and records what it was given.
class ScriptedHandler : public IpcHandler {
 public:
  async::Task<DaemonStatus> status() const override;
  async::Task<void> pause() const override;
  async::Task<void> resume() const override;
  async::Task<std::vector<RecentTask>> recent_tasks() const override;
  async::Task<DaemonSettings> settings_get() const override;
  async::Task<void> settings_set(DaemonSettings settings) const override;
  async::Task<DelegationSubmitResult> delegation_submit(
      DelegationSubmitParams params) const override;
  async::Task<DelegationAwaitOutcome> delegation_await_result(
      DelegationAwaitResultParams params) const override;
  async::Task<DelegationOutputChunk> delegation_peek_output(
      DelegationPeekOutputParams params) const override;
  async::Task<McpDispatchToolResult> mcp_dispatch_tool(McpDispatchToolParams params) const override;
  async::Task<McpGetCatalogResult> mcp_get_catalog(McpGetCatalogParams params) const override;
  async::Task<HookDispatchResult> hook_dispatch(HookDispatchParams params) const override;
  async::Task<PermissionDispatchResult> permission_dispatch(
      PermissionDispatchParams params) const override;
  async::Task<std::optional<PendingPermissionPrompt>> permission_next_pending(
      PermissionNextPendingParams params) const override;
  async::Task<void> permission_respond(PermissionRespondParams params) const override;
  async::Task<std::optional<PendingContextConfirm>> context_next_pending(
      ContextConfirmNextPendingParams params) const override;
  async::Task<void> context_respond(ContextConfirmRespondParams params) const override;
  async::Task<ChatSessionSendResult> chat_session_send(ChatSessionSendParams params) const override;
  async::Task<ChatSessionSettlement> chat_session_end(ChatSessionEndParams params) const override;
  async::Task<IdleState> idle_state() const override;
  async::Task<void> shutdown() const override;

  // The size of the output that delegation.peek_output answers.
  std::size_t peek_output_bytes = 5;
  // When set, delegation.await_result signals `await_entered` and waits here.
  std::shared_ptr<Gate> await_gate;
  std::shared_ptr<std::promise<void>> await_entered;

  // What the last calls were given, as compact JSON of the record.
  std::string last_call() const;

 private:
  void record(std::string call) const;

  mutable std::mutex mutex_;
  mutable std::string last_call_;
  mutable std::atomic<bool> shutdown_taken_{false};
};

}  // namespace zembric::ipc::test
