#pragma once
// How the context commands obtain a project's bundle: the build and, for the
// commands that show tool lists, the probe of the MCP servers. Commands take
// it as a parameter so they can be run over a fixed bundle.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "context/mcp_probe.hpp"
#include "protocol/context_bundle.hpp"

namespace zembric::context {

struct ProjectBundleRequest {
  std::filesystem::path cwd;
  protocol::ClientInfo client;
  std::optional<std::string> session_id;
  bool probe_tools = false;  // complete the MCP tool lists before returning
  // Told of each server the probe could not start within its bounds, and why.
  std::function<void(const std::string& server, const std::string& why)> not_started = {};
  // Told of each server whose probe listed no tools because it failed, and why.
  ProbeFailed probe_failed = {};
};

using ProjectBundleSource =
    std::function<async::Task<protocol::ContextBundle>(ProjectBundleRequest)>;

// How the probe runs a built bundle's servers. Blocking.
using ServerProbesSource = std::function<ServerProbes(const std::filesystem::path& cwd,
                                                      const protocol::ContextBundle& bundle,
                                                      const McpServerDefinitions& definitions)>;

// The shared bundle build with the user's policy, selections and hook
// registry, followed by the MCP tool probe when asked, run by what `probes`
// gives (none: no server starts).
ProjectBundleSource default_project_bundle_source(ServerProbesSource probes = {});

// The project folder of a command: `cwd` when given, else the current folder
// (error context "resolving current working directory").
std::filesystem::path command_project_folder(const std::optional<std::filesystem::path>& cwd);

}  // namespace zembric::context
