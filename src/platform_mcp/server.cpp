#include "platform_mcp/server.hpp"

#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <mutex>

#include "async/blocking.hpp"
#include "async/task_group.hpp"
#include "core/version.hpp"
#include "ipc/jsonrpc.hpp"
#include "ipc/line_buffer.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "platform/fd_lines.hpp"
#include "platform/fd_write.hpp"
#include "platform_mcp/api_client.hpp"
#include "platform_mcp/tool_call.hpp"
#include "platform_mcp/tool_catalog.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::platform_mcp {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::string_view kServerLog = "zembric_daemon::mcp_server";
constexpr auto kRequestTimeout = std::chrono::seconds(60);
// Tool calls running beside the loop at once; the loop reads no further line
// until one of them ends.
constexpr std::size_t kMaxCalls = 64;

// Reply lines from the loop and from the calls beside it, one whole line per
// write. The first failure is kept: the loop ends with it.
class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}

  void write(const ipc::JsonRpcResponse& response) {
    std::string line = util::with_context("serialize MCP response",
                                          [&] { return ipc::write_jsonrpc_response(response); });
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    try {
      util::with_context("write stdout", [&] { write_all(line); });
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
  }

  void rethrow_failure() {
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void write_all(std::string_view bytes) const { platform::write_all(fd_, bytes); }

  int fd_;
  std::mutex mutex_;
  std::exception_ptr failure_;
};

// What the loop shares with the calls running beside it.
struct ServerState {
  ServerState(ServerSetup& setup)
      : session(mcp_server_session(setup.api_base, std::move(setup.tokens),
                                   http::ClientOptions{.timeout = kRequestTimeout})),
        mode(std::move(setup.clock)),
        writer(setup.output_fd),
        daemon(std::move(setup.daemon)) {}

  account::ServiceSession session;
  ZembricModeState mode;
  ReplyWriter writer;
  UserDaemonLink daemon;
};

Json initialize_result() {
  return {{"protocolVersion", kMcpProtocolVersion},
          {"capabilities", {{"tools", Json::object()}}},
          {"serverInfo", {{"name", "zembric"}, {"version", core::kDaemonVersion}}},
          {"instructions", mcp_server_instructions()}};
}

async::Task<void> run_tool_call(std::shared_ptr<ServerState> state, Json id, Json params) {
  ToolContext context{.session = state->session, .mode = state->mode, .daemon = state->daemon};
  // A call's failure ends that call alone; a failed write is kept by the
  // writer, and the loop ends with it.
  try {
    const auto response =
        co_await handle_mcp_server_tool_call(std::move(id), std::move(params), context);
    state->writer.write(response);
  } catch (...) {
  }
}

// One input line: answered at once, handed to a call beside the loop, or
// dropped (a notification).
async::Task<void> handle_line(std::string_view line, const std::shared_ptr<ServerState>& state,
                              async::TaskGroup& calls) {
  Json message;
  try {
    message = zembric::json::read_text<Json>(line);
  } catch (const std::exception& error) {
    state->writer.write(ipc::jsonrpc_error_response(nullptr, ipc::kParseError,
                                                    std::string("Parse error: ") + error.what()));
    co_return;
  }
  if (!message.is_object() || !message.contains("id")) co_return;
  auto id = message["id"];
  const auto method_it = message.find("method");
  const std::string method =
      method_it != message.end() && method_it->is_string() ? method_it->get<std::string>() : "";
  // Prompts travel in these lines: the log names the method and the size only.
  ZLOG_DEBUG(kServerLog, "MCP rx", {"method", method}, {"bytes", line.size()});

  if (method == "tools/call") {
    auto params = message.contains("params") ? message["params"] : Json();
    co_await calls.wait_until_fewer_than(kMaxCalls);
    // Each call on a strand of its own.
    calls.spawn(asio::make_strand(co_await asio::this_coro::executor),
                run_tool_call(state, std::move(id), std::move(params)));
    co_return;
  }
  ipc::JsonRpcResponse response;
  if (method == "ping") {
    response = ipc::jsonrpc_success_response(std::move(id), Json::object());
  } else if (method == "initialize") {
    response = ipc::jsonrpc_success_response(std::move(id), initialize_result());
  } else if (method == "tools/list") {
    response =
        ipc::jsonrpc_success_response(std::move(id), {{"tools", mcp_server_tool_definitions()}});
  } else {
    response = ipc::jsonrpc_error_response(std::move(id), ipc::kMethodNotFound,
                                           "Method not found: " + method);
  }
  state->writer.write(response);
}

async::Task<void> read_and_serve(std::shared_ptr<ServerState> state, int input_fd,
                                 async::TaskGroup& calls) {
  // Lines as long as the daemons' sockets allow at most: a longer one is
  // answered with a parse error and its bytes dropped as they come.
  auto lines = std::make_shared<platform::FdLines>(input_fd, ipc::kMaxLineBytes);
  for (;;) {
    std::optional<std::string> line;
    std::optional<std::string> too_long;
    try {
      line = co_await async::run_blocking([lines] { return lines->next_line(); });
    } catch (const platform::LineTooLong& error) {
      too_long = error.what();
    } catch (...) {
      util::rethrow_with_context("read stdin");
    }
    if (too_long) {
      state->writer.rethrow_failure();
      state->writer.write(
          ipc::jsonrpc_error_response(nullptr, ipc::kParseError, "Parse error: " + *too_long));
      continue;
    }
    if (!line) co_return;
    state->writer.rethrow_failure();
    const auto text = util::trim_white_space(*line);
    if (text.empty()) continue;
    co_await handle_line(text, state, calls);
  }
}

}  // namespace

async::Task<void> serve_mcp(ServerSetup setup) {
  ZLOG_INFO(kServerLog, "zembric MCP server starting (stdio)");
  const int input_fd = setup.input_fd;
  auto state = util::with_context("building HTTP client",
                                  [&] { return std::make_shared<ServerState>(setup); });
  async::TaskGroup calls(co_await asio::this_coro::executor);

  std::exception_ptr failure;
  try {
    co_await read_and_serve(state, input_fd, calls);
  } catch (...) {
    failure = std::current_exception();
    calls.cancel();
  }
  co_await calls.join();
  if (failure) std::rethrow_exception(failure);
  state->writer.rethrow_failure();
  ZLOG_INFO(kServerLog, "zembric MCP server exiting \u2014 stdin closed");
}

async::Task<void> run_mcp_server(core::DaemonConfig config) {
  co_await serve_mcp(ServerSetup{.api_base = config.relay_url});
}

}  // namespace zembric::platform_mcp
