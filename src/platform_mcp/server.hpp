#pragma once
// `zembric-daemon mcp-serve`: an MCP server speaking JSON-RPC 2.0 over
// standard input and output, one message per line. Standard output carries
// reply lines only; logging goes elsewhere while it runs.
//
// Tool calls run beside the loop, so a long wait for a task result never
// holds back ping or other requests; every other method is answered at once,
// in arrival order. At the end of input the loop waits for the calls still
// running, writes their replies and ends.

#include <string>

#include "async/runtime.hpp"
#include "core/daemon_config.hpp"
#include "platform_mcp/tool_context.hpp"

namespace zembric::platform_mcp {

inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";

struct ServerSetup {
  std::string api_base;
  int input_fd = 0;
  int output_fd = 1;
  account::TokenAccess tokens{};
  UserDaemonLink daemon = default_user_daemon_link();
  ModeClock clock = std::chrono::steady_clock::now;
};

async::Task<void> run_mcp_server(core::DaemonConfig config);
async::Task<void> serve_mcp(ServerSetup setup);

// The text the host's model is given in the initialize reply.
std::string_view mcp_server_instructions();

}  // namespace zembric::platform_mcp
