#pragma once
// `zembric-daemon mcp-bridge --delegation-id <id>`: the per-delegation MCP
// server that the donor's model tool starts. It speaks MCP over standard
// input and output, one message per line, one request at a time; it runs no
// tool itself but forwards each call to the donor daemon. Standard output
// carries response lines only.

#include <nlohmann/json.hpp>
#include <string>

#include "async/runtime.hpp"
#include "ipc/jsonrpc.hpp"
#include "ipc/results.hpp"
#include "mcp/bridge_tool_call.hpp"
#include "util/uuid.hpp"

namespace zembric::mcp {

inline constexpr std::string_view kBridgeProtocolVersion = "2024-11-05";

struct BridgeSetup {
  util::Uuid delegation_id;
  std::string pipe_path;
  int input_fd = 0;
  int output_fd = 1;
  BridgeTiming timing;
};

// Never fails: every failure is logged and gives the empty catalog.
async::Task<ipc::McpGetCatalogResult> fetch_bridge_catalog(util::Uuid delegation_id,
                                                           std::string pipe_path,
                                                           BridgeTiming timing = {});

ipc::JsonRpcResponse bridge_initialize_response(nlohmann::json id, const nlohmann::json& params);

// Writes one response line; fails with "serialising MCP response" or
// "writing MCP response".
void write_bridge_response(int fd, const ipc::JsonRpcResponse& response);

// Serves until the end of input. A closed output ends it with an error.
async::Task<void> serve_mcp_bridge(BridgeSetup setup);

// The whole command: the donor daemon's socket, SIGPIPE ignored, then serve.
async::Task<void> run_mcp_bridge(std::string delegation_id);

}  // namespace zembric::mcp
