/*
 * Runs single tool calls inside the test process and plays the user daemon that answers them. The
 * daemon's handlers and the test can run on different threads, so the script and the record of
 * requests are shared under one mutex. A call is wrapped into tools/call parameters, run to its
 * end on a fresh runtime with a fresh context, and reduced to its text and error flag. The session
 * and the token slot live as long as the fixture, so login state carries over between calls. A
 * test that needs the daemon must start it before the call, otherwise the call ends in a failed
 * start.
 */
#include "platform_mcp/tool_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform_mcp/api_client.hpp"

namespace zembric::platform_mcp::tool_tests {
namespace {

// Tokens in memory, shared by every store the helper opens.
class MemoryTokenStore : public core::TokenStore {
 public:
  explicit MemoryTokenStore(std::shared_ptr<std::optional<core::TokenSet>> tokens)
      : tokens_(std::move(tokens)) {}
  // An empty slot means logged out. Reading through the shared pointer lets a store that is
  // already open notice a reset.
  std::optional<core::TokenSet> load() override { return *tokens_; }
  void save(const core::TokenSet& tokens) override { *tokens_ = tokens; }
  void clear() override { tokens_->reset(); }
  std::string_view backend_name() const override { return "memory"; }

 private:
  std::shared_ptr<std::optional<core::TokenSet>> tokens_;
};

}  // namespace

async::Task<ipc::DelegationSubmitResult> ScriptedUserDaemon::delegation_submit(
    ipc::DelegationSubmitParams params) const {
  // The guard lives until the coroutine ends. That works because nothing here suspends; a co_await
  // added below it would keep the mutex locked while waiting.
  std::lock_guard lock(mutex_);
  // Recorded before the scripted error is thrown, so refused submissions show up in seen() as
  // well.
  seen_.submits.push_back(std::move(params));
  if (script_.submit_error) throw util::Error(*script_.submit_error);
  co_return script_.submitted;
}

async::Task<ipc::DelegationAwaitOutcome> ScriptedUserDaemon::delegation_await_result(
    ipc::DelegationAwaitResultParams params) const {
  Script script;
  {
    // The script is copied in this inner block so that the mutex is free again before the polling
    // below. Held across it, script() and seen() could block the test for up to 20 seconds.
    std::lock_guard lock(mutex_);
    seen_.awaits.push_back(std::move(params));
    script = script_;
  }
  if (script.hold_result) {
    // Polls the flag set by another thread of the test, within a bound.
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    // When the bound passes without a release, the scripted answer is given all the same, so a
    // forgotten release() slows a test but does not hang it.
    const auto give_up = std::chrono::steady_clock::now() + kHoldBound;
    while (!released_ && std::chrono::steady_clock::now() < give_up) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
  }
  if (script.await_error) throw util::Error(*script.await_error);
  co_return script.outcome;
}

async::Task<ipc::DelegationOutputChunk> ScriptedUserDaemon::delegation_peek_output(
    ipc::DelegationPeekOutputParams) const {
  std::lock_guard lock(mutex_);
  ipc::DelegationOutputChunk chunk;
  chunk.output = script_.output;
  co_return chunk;
}

async::Task<std::optional<ipc::PendingPermissionPrompt>>
ScriptedUserDaemon::permission_next_pending(ipc::PermissionNextPendingParams) const {
  std::lock_guard lock(mutex_);
  ++seen_.pending_queries;
  if (script_.pending.empty()) co_return std::nullopt;
  // The prompt is not removed, so repeated queries get the same one until the script changes.
  co_return script_.pending.front();
}

async::Task<void> ScriptedUserDaemon::permission_respond(
    ipc::PermissionRespondParams params) const {
  std::lock_guard lock(mutex_);
  seen_.responses.push_back(std::move(params));
  co_return;
}

ToolsTest::ToolsTest()
    : socket_path((home() / "user.sock").string()),
      stored_tokens_(std::make_shared<std::optional<core::TokenSet>>(
          core::TokenSet("access-0", "refresh-0", util::now_utc() + std::chrono::hours(1)))),
      session_(mcp_server_session(
          service.base_url(),
          account::TokenAccess{
              .open_store =
                  [tokens = stored_tokens_] { return std::make_unique<MemoryTokenStore>(tokens); }},
          http::ClientOptions{.timeout = std::chrono::seconds(60)})),
      mode_([this] { return now_; }) {}

void ToolsTest::start_user_daemon() {
  daemon_thread_ = std::make_unique<zembric::test::IpcServerThread>(socket_path, user_daemon);
}

ToolReply ToolsTest::call(std::string name, Json args) {
  return call_params({{"name", std::move(name)}, {"arguments", std::move(args)}});
}

ToolReply ToolsTest::call_params(Json params) {
  ToolContext context{.session = session_, .mode = mode_};
  context.daemon.socket_path = [path = socket_path] { return path; };
  // Nothing is ever started: a missing stand-in is a failed start.
  context.daemon.program = "/nonexistent/zembric-daemon";
  // One probe with a pause of one millisecond keeps the case without a daemon fast.
  context.daemon.probes = 1;
  context.daemon.probe_interval = std::chrono::milliseconds(1);
  context.load_user_keys = [keys = user_keys] { return keys; };

  async::Runtime runtime;
  std::optional<ipc::JsonRpcResponse> response;
  // The lambda captures locals by reference, which holds because block_on returns only after the
  // coroutine has finished.
  runtime.block_on([&]() -> async::Task<void> {
    response = co_await handle_mcp_server_tool_call(7, std::move(params), context);
  });
  EXPECT_EQ(response->id, 7);
  const auto& result = *response->result;
  return ToolReply{result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>()};
}

std::vector<zembric::test::StandinRequest> ToolsTest::service_requests() const {
  std::vector<zembric::test::StandinRequest> out;
  for (auto& request : service.requests()) {
    if (request.path != "/oauth/token") out.push_back(std::move(request));
  }
  return out;
}

}  // namespace zembric::platform_mcp::tool_tests
