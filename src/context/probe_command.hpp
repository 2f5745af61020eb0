#pragma once
// `context probe`: starts each of the user's stdio MCP servers in turn, runs
// the MCP handshake and lists its tools, printing one line per server. A
// server that fails is reported in its line; the command itself never fails.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "context/local_catalog.hpp"

namespace zembric::context {

struct ProbeCommandOptions {
  // Each wait for a line of the server's output.
  std::chrono::milliseconds line_limit = std::chrono::seconds(30);
  // Where the lines go; standard error when empty.
  std::function<void(std::string_view)> print;
  // Where a server whose definition names no folder starts; none: as
  // mcp::server_child_spec says.
  std::optional<std::filesystem::path> own_folder;
};

// Probes the given servers (those without a command are skipped).
async::Task<void> run_context_probe(std::vector<LocalMcpServerSpec> specs,
                                    ProbeCommandOptions options);

// Probes the user's configured servers, those whose definition names no
// folder in `own_folder` (agent_reach::own_server_folder).
async::Task<void> run_context_probe(std::filesystem::path own_folder);

}  // namespace zembric::context
