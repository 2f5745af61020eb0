#include "mcp/bridge_server.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <exception>
#include <memory>

#include "async/blocking.hpp"
#include "async/outcome.hpp"
#include "core/daemon_mode.hpp"
#include "core/version.hpp"
#include "ipc/params.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "mcp/bridge_catalog.hpp"
#include "mcp/bridge_input.hpp"
#include "platform/fd_write.hpp"
#include "platform/local_stream_socket.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::mcp {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kBridgeServerLog = "zembric_daemon::mcp_bridge";

std::string request_method(const Json& message) {
  const auto it = message.find("method");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

async::Task<BridgeAnswer> route(Json message, const BridgeContext& context) {
  auto id = message["id"];
  const auto method = request_method(message);
  const Json params = message.contains("params") ? message["params"] : Json();
  if (method == "initialize") co_return bridge_initialize_response(std::move(id), params);
  if (method == "ping") co_return ipc::jsonrpc_success_response(std::move(id), Json::object());
  if (method == "tools/list") {
    co_return ipc::jsonrpc_success_response(std::move(id),
                                            bridge_tool_definitions(context.catalog.servers));
  }
  if (method == "tools/call") {
    co_return co_await handle_bridge_tool_call(std::move(id), params, context);
  }
  co_return ipc::jsonrpc_error_response(std::move(id), ipc::kMethodNotFound,
                                        "Method not found: " + method);
}

// The response to one trimmed line, or none for a notification.
async::Task<std::optional<BridgeAnswer>> answer_line(std::string_view line,
                                                     const BridgeContext& context) {
  Json message;
  try {
    message = zembric::json::read_text<Json>(line);
  } catch (const std::exception& error) {
    co_return ipc::jsonrpc_error_response(nullptr, ipc::kParseError,
                                          std::string("Parse error: ") + error.what());
  }
  if (!message.is_object() || !message.contains("id")) {
    const auto method = message.is_object() ? request_method(message) : std::string();
    ZLOG_DEBUG(kBridgeServerLog, "MCP notification (no response needed)",
               {"method", method.empty() ? std::string("?") : method});
    co_return std::nullopt;
  }
  co_return co_await route(std::move(message), context);
}

}  // namespace

async::Task<ipc::McpGetCatalogResult> fetch_bridge_catalog(util::Uuid delegation_id,
                                                           std::string pipe_path,
                                                           BridgeTiming timing) {
  const auto delegation = delegation_id.to_string();
  Json params;
  try {
    params = zembric::json::write_value(ipc::McpGetCatalogParams{delegation_id});
  } catch (const std::exception& error) {
    ZLOG_WARN(kBridgeServerLog, "could not serialise get_catalog params",
              {"delegation_id", delegation}, {"error", error.what()});
    co_return ipc::McpGetCatalogResult{};
  }
  auto outcome = co_await async::capture(ipc::call_raw<ipc::method::McpGetCatalog>(
      std::move(pipe_path), ipc::ServingMode::donor, std::move(params),
      bridge_call_options(timing.catalog_limit)));
  if (!outcome) {
    const auto message = util::outermost_message(outcome.error());
    ZLOG_WARN(kBridgeServerLog,
              "mcp.get_catalog IPC failed \u2014 bridge will advertise built-ins only",
              {"delegation_id", delegation}, {"error", message});
    co_return ipc::McpGetCatalogResult{};
  }
  const ipc::RawAnswer& reply = outcome.value();
  if (reply.error) {
    const std::string message = reply.error->message.value_or("unknown");
    ZLOG_WARN(kBridgeServerLog,
              "mcp.get_catalog returned an error \u2014 bridge will advertise built-ins only",
              {"delegation_id", delegation}, {"error", message});
    co_return ipc::McpGetCatalogResult{};
  }
  const Json result = reply.result.value_or(Json());
  try {
    auto catalog = zembric::json::read_value<ipc::McpGetCatalogResult>(result);
    ZLOG_INFO(kBridgeServerLog, "fetched user MCP + hook catalogs from donor daemon",
              {"delegation_id", delegation}, {"server_count", catalog.servers.size()},
              {"hook_count", catalog.hooks.size()});
    co_return catalog;
  } catch (const std::exception& error) {
    ZLOG_WARN(kBridgeServerLog,
              "mcp.get_catalog result did not deserialise \u2014 using empty catalogs",
              {"delegation_id", delegation}, {"error", error.what()});
  }
  co_return ipc::McpGetCatalogResult{};
}

ipc::JsonRpcResponse bridge_initialize_response(Json id, const Json& params) {
  const std::string client_version = params.is_object() && params.contains("protocolVersion") &&
                                             params["protocolVersion"].is_string()
                                         ? params["protocolVersion"].get<std::string>()
                                         : "unknown";
  ZLOG_INFO(kBridgeServerLog, "MCP initialize received", {"client_version", client_version});
  return ipc::jsonrpc_success_response(
      std::move(id),
      {{"protocolVersion", kBridgeProtocolVersion},
       {"capabilities", {{"tools", Json::object()}}},
       {"serverInfo", {{"name", "zembric-relay"}, {"version", core::kDaemonVersion}}}});
}

void write_bridge_response(int fd, const ipc::JsonRpcResponse& response) {
  auto line = util::with_context("serialising MCP response",
                                 [&] { return ipc::write_jsonrpc_response(response); });
  line.push_back('\n');
  // Tool arguments and results (file contents, commands) travel in these
  // lines: the log names the size only.
  ZLOG_DEBUG(kBridgeServerLog, "MCP tx", {"bytes", line.size()});
  util::with_context("writing MCP response", [&] { platform::write_all(fd, line); });
}

async::Task<void> serve_mcp_bridge(BridgeSetup setup) {
  const auto delegation = setup.delegation_id.to_string();
  ZLOG_INFO(kBridgeServerLog, "MCP bridge starting", {"delegation_id", delegation});
  BridgeContext context{
      .delegation_id = setup.delegation_id,
      .pipe_path = setup.pipe_path,
      .catalog = co_await fetch_bridge_catalog(setup.delegation_id, setup.pipe_path, setup.timing),
      .timing = setup.timing};
  BridgeInput input(co_await boost::asio::this_coro::executor, setup.input_fd);
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await input.next_line();
    } catch (const platform::LineTooLong& error) {
      // Its bytes are dropped as they come; the next line is served.
      write_bridge_response(setup.output_fd, ipc::jsonrpc_error_response(
                                                 nullptr, ipc::kParseError,
                                                 std::string("Parse error: ") + error.what()));
      continue;
    }
    if (!line) break;
    const auto text = util::trim_white_space(*line);
    if (text.empty()) continue;
    ZLOG_DEBUG(kBridgeServerLog, "MCP rx", {"bytes", text.size()});
    const auto answer = co_await answer_line(text, context);
    if (!answer) continue;
    // The duration line lands before the answer goes out: once the model
    // tool has its last answer it may end, and the runner then reads the file.
    if (answer->duration_ms) {
      co_await async::run_blocking(
          [delegation_id = setup.delegation_id, duration_ms = *answer->duration_ms] {
            record_tool_duration(delegation_id, duration_ms);
          });
    }
    try {
      write_bridge_response(setup.output_fd, answer->response);
    } catch (...) {
      ZLOG_ERROR(kBridgeServerLog, "MCP bridge cannot write to standard output \u2014 exiting",
                 {"delegation_id", delegation},
                 {"error", util::error_chain_text(std::current_exception())});
      throw;
    }
  }
  ZLOG_INFO(kBridgeServerLog, "MCP bridge exiting \u2014 stdin closed",
            {"delegation_id", delegation});
}

async::Task<void> run_mcp_bridge(std::string delegation_id) {
  // A host that closes its end must end the bridge with status 1, not a signal.
  platform::ignore_broken_pipe_signal();
  const auto id = util::with_context("reading --delegation-id",
                                     [&] { return util::Uuid::parse(delegation_id); });
  co_await serve_mcp_bridge(
      BridgeSetup{.delegation_id = id,
                  .pipe_path = core::resolve_ipc_pipe_path(core::DaemonMode::donor),
                  .timing = {}});
}

}  // namespace zembric::mcp
