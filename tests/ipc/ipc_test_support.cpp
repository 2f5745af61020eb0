#include "ipc_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "async/blocking.hpp"
#include "json/io.hpp"
#include "util/error.hpp"

extern char** environ;

namespace zembric::ipc::test {

namespace {

// Waits until fd is readable; false when the bound passes.
bool wait_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  const int timeout =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kEventBound).count());
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

void write_all(int fd, std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    const auto written = flags >= 0 ? ::send(fd, bytes.data(), bytes.size(), flags)
                                    : ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw util::OsError(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Appends what is available; false at the end of the stream.
bool read_into(int fd, std::string& out) {
  if (!wait_readable(fd)) throw std::runtime_error("timed out waiting for data");
  char buffer[65536];
  for (;;) {
    const auto count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // A server that closes with our bytes unread resets the connection.
    if (count < 0 && errno == ECONNRESET) return false;
    if (count < 0) throw util::OsError(errno);
    out.append(buffer, static_cast<std::size_t>(count));
    return count > 0;
  }
}

std::string take_line(int fd, std::string& pending) {
  for (;;) {
    if (const auto at = pending.find('\n'); at != std::string::npos) {
      auto line = pending.substr(0, at + 1);
      pending.erase(0, at + 1);
      return line;
    }
    if (!read_into(fd, pending)) {
      auto rest = std::move(pending);
      pending.clear();
      return rest;
    }
  }
}

std::string take_all(int fd, std::string& pending) {
  while (read_into(fd, pending)) {
  }
  auto all = std::move(pending);
  pending.clear();
  return all;
}

}  // namespace

RawConnection::RawConnection(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw util::OsError(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd_);
    throw util::OsError(error);
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  write_all(fd_, bytes, MSG_NOSIGNAL);
}

void RawConnection::close_write() {
  ::shutdown(fd_, SHUT_WR);
}

std::string RawConnection::read_to_end() {
  return take_all(fd_, pending_);
}

std::string RawConnection::read_line() {
  return take_line(fd_, pending_);
}

std::string exchange_raw(const std::string& socket_path, std::string_view input) {
  RawConnection connection(socket_path);
  try {
    connection.send(input);
  } catch (const util::OsError& e) {
    // A server that refuses the connection may close it before our request
    // is written: it answered nothing.
    if (e.errnum() != EPIPE && e.errnum() != ECONNRESET) throw;
    return {};
  }
  connection.close_write();
  try {
    return connection.read_to_end();
  } catch (const util::OsError& e) {
    if (e.errnum() != ECONNRESET) throw;
    return {};
  }
}

Socat::Socat(const std::string& socket_path, std::optional<uid_t> as_user) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw util::OsError(errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<std::string> args;
  if (as_user) {
    const auto id = std::to_string(*as_user);
    args = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  // -t: after our input ends, wait this long for the server's answers.
  for (std::string arg : {std::string("socat"), std::string("-t"), std::string("30"),
                          std::string("-"), "UNIX-CONNECT:" + socket_path}) {
    args.push_back(arg);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int error = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
  if (error != 0) throw util::OsError(error);
}

Socat::~Socat() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Socat::send(std::string_view bytes) {
  write_all(input_, bytes, -1);
}

void Socat::close_input() {
  ::close(input_);
  input_ = -1;
}

std::string Socat::read_line() {
  return take_line(output_, pending_);
}

std::string Socat::read_to_end() {
  return take_all(output_, pending_);
}

int Socat::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

async::Task<void> Gate::wait() const {
  auto future = future_;
  co_await async::run_blocking([future] { future.wait(); });
}

void ScriptedHandler::record(std::string call) const {
  std::lock_guard lock(mutex_);
  last_call_ = std::move(call);
}

std::string ScriptedHandler::last_call() const {
  std::lock_guard lock(mutex_);
  return last_call_;
}

namespace {

const util::Uuid kDelegation = util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const util::Uuid kPrompt = util::Uuid::parse("00000000-0000-0000-0000-0000000000ff");

}  // namespace

async::Task<DaemonStatus> ScriptedHandler::status() const {
  DaemonStatus status;
  status.version = "test";
  status.uptime_secs = 7;
  co_return status;
}

async::Task<void> ScriptedHandler::pause() const {
  record("pause");
  co_return;
}

async::Task<void> ScriptedHandler::resume() const {
  throw util::Error("resuming", std::make_exception_ptr(util::Error("relay gone")));
  co_return;
}

async::Task<std::vector<RecentTask>> ScriptedHandler::recent_tasks() const {
  RecentTask task;
  task.id = kDelegation;
  task.model = "claude";
  task.tokens = 12;
  task.coins = 0.5;
  task.duration_secs = 3.0;
  task.completed_at = util::parse_rfc3339("2026-03-01T12:00:00.250Z");
  co_return std::vector<RecentTask>{task};
}

async::Task<DaemonSettings> ScriptedHandler::settings_get() const {
  DaemonSettings settings;
  settings.max_concurrent = 4;
  settings.quiet_hours_start = "22:00";
  settings.content_categories_excluded = {"gambling"};
  co_return settings;
}

async::Task<void> ScriptedHandler::settings_set(DaemonSettings settings) const {
  record("settings.set " + json::write_text(settings));
  co_return;
}

async::Task<DelegationSubmitResult> ScriptedHandler::delegation_submit(
    DelegationSubmitParams) const {
  throw util::Error("submitting delegation",
                    std::make_exception_ptr(util::Error("HTTP 402: Payment Required")));
  co_return DelegationSubmitResult{};
}

async::Task<DelegationAwaitOutcome> ScriptedHandler::delegation_await_result(
    DelegationAwaitResultParams params) const {
  record("delegation.await_result " + json::write_text(params));
  if (await_gate) {
    if (await_entered) await_entered->set_value();
    co_await await_gate->wait();
  }
  co_return DelegationAwaitOutcome{DelegationReady{"done", -1, 10, 20, 1500}};
}

async::Task<DelegationOutputChunk> ScriptedHandler::delegation_peek_output(
    DelegationPeekOutputParams params) const {
  record("delegation.peek_output " + json::write_text(params));
  DelegationOutputChunk chunk;
  chunk.output.assign(peek_output_bytes, 'x');
  chunk.next_offset = params.offset + peek_output_bytes;
  chunk.phase = "running";
  co_return chunk;
}

async::Task<McpDispatchToolResult> ScriptedHandler::mcp_dispatch_tool(McpDispatchToolParams) const {
  McpDispatchToolResult result;
  result.success = false;
  result.error = "cut \xE2\x82";  // a multi-byte character cut short
  co_return result;
}

async::Task<McpGetCatalogResult> ScriptedHandler::mcp_get_catalog(McpGetCatalogParams) const {
  McpGetCatalogResult result;
  result.servers.push_back(protocol::McpServerEntry{
      "fs",
      "stdio",
      {protocol::McpToolEntry{
          "read", nlohmann::json::parse(R"({"type":"object","properties":{"b":{},"a":{}}})"),
          std::nullopt}},
      true});
  result.hooks.push_back(protocol::HookEntry{kPrompt, "PreToolUse", "*", std::nullopt, 5000});
  co_return result;
}

async::Task<HookDispatchResult> ScriptedHandler::hook_dispatch(HookDispatchParams params) const {
  record("hook.dispatch " + json::write_text(params));
  co_return HookDispatchResult{protocol::HookDecision::modify,
                               nlohmann::json::parse(R"({"z":1,"a":2})"), std::nullopt};
}

async::Task<PermissionDispatchResult> ScriptedHandler::permission_dispatch(
    PermissionDispatchParams) const {
  co_return PermissionDispatchResult{protocol::PermissionDecision::allow_for_session, 600,
                                     std::nullopt};
}

async::Task<std::optional<PendingPermissionPrompt>> ScriptedHandler::permission_next_pending(
    PermissionNextPendingParams params) const {
  const auto timeout_ms = params.timeout_ms;
  record("permission.next_pending " + std::to_string(timeout_ms));
  if (timeout_ms == 0) co_return std::nullopt;
  co_return PendingPermissionPrompt{kPrompt, kDelegation, "github", "create_issue", std::nullopt};
}

async::Task<void> ScriptedHandler::permission_respond(PermissionRespondParams params) const {
  record("permission.respond " + json::write_text(params));
  co_return;
}

async::Task<std::optional<PendingContextConfirm>> ScriptedHandler::context_next_pending(
    ContextConfirmNextPendingParams params) const {
  const auto timeout_ms = params.timeout_ms;
  record("context.next_pending " + std::to_string(timeout_ms));
  if (timeout_ms == 0) co_return std::nullopt;
  co_return PendingContextConfirm{kPrompt,
                                  kDelegation,
                                  "proj",
                                  "abc",
                                  "prompt",
                                  true,
                                  nlohmann::json::parse(R"({"mcp_servers":2,"hooks":1})")};
}

async::Task<void> ScriptedHandler::context_respond(ContextConfirmRespondParams params) const {
  record("context.respond " + json::write_text(params));
  co_return;
}

async::Task<ChatSessionSendResult> ScriptedHandler::chat_session_send(
    ChatSessionSendParams params) const {
  record("chat_session.send " + json::write_text(params));
  co_return ChatSessionSendResult{.delegation_id = kDelegation, .capped_at_wallet = std::nullopt};
}

async::Task<ChatSessionSettlement> ScriptedHandler::chat_session_end(ChatSessionEndParams) const {
  co_return ChatSessionSettlement{-3, 100, std::nullopt, 40};
}

async::Task<IdleState> ScriptedHandler::idle_state() const {
  co_return IdleState{0, 12};
}

async::Task<void> ScriptedHandler::shutdown() const {
  if (shutdown_taken_.exchange(true)) throw util::Error("shutdown already requested");
  co_return;
}

}  // namespace zembric::ipc::test
