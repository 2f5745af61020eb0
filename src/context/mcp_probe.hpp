#pragma once
// Asks the user's local stdio MCP servers which tools they offer, so that the
// donor's agent sees them in the bundle's catalog. Each server is started
// once, asked over the MCP handshake and killed with its whole process group;
// all servers are probed at the same time, each within one time limit that
// covers its whole exchange. A probe is best effort: a server that cannot be
// started, answers badly or too slowly keeps its empty tool list.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "context/mcp_discovery.hpp"
#include "mcp/stdio_client.hpp"
#include "platform/child_bounds.hpp"
#include "protocol/context_bundle.hpp"

namespace zembric::context {

// The wait for a chat turn's probes, whose lists are kept for later turns.
inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(5);
// The wait for the probes whose lists the person is shown (`context show`,
// `context configure`): long enough for a server that is fetched as it
// starts (npx with a cold cache takes several seconds); all probes wait
// side by side, so this bounds the command's whole wait.
inline constexpr std::chrono::milliseconds kShownProbeLimit = std::chrono::seconds(20);

// How a stdio server starts, for a probe as for a relayed call: what the
// user trusted is exactly what runs.
using McpProbeSpec = mcp::LocalMcpServerSpec;

// What one probe found: the tools, or why there are none.
struct ProbeOutcome {
  std::optional<std::vector<protocol::McpToolEntry>> tools;
  std::string failure;  // when no tools
  // Set: it was not started, for the bounds it would start within keep its
  // program out; this says why.
  std::optional<std::string> not_started = std::nullopt;
  // It had not answered when the wait ran out: slow, as far as is known,
  // not broken; what it printed meanwhile is not why.
  bool slow = false;
};

// Why a server that had not answered within `limit` lists no tools.
std::string slow_probe_words(std::chrono::milliseconds limit);

// Starts a server within the bounds it is given, probes it within `limit`
// and ends it.
using ProbeStart = std::function<async::Task<ProbeOutcome>(platform::ChildBounds bounds,
                                                           std::chrono::milliseconds limit)>;

// Runs the probe of the server `spec` within `limit`, its wait for
// whatever else must not run beside it included: gives `start` the bounds
// it starts within and what is left of the limit, and reports.
using ServerProbeRun = std::function<async::Task<ProbeOutcome>(
    McpProbeSpec spec, std::chrono::milliseconds limit, ProbeStart start)>;

// How the servers of a bundle are probed. The running is passed in from
// above, by what owns the bounds and the edit folders' turns: a probe
// starts what the agent may have written beside a server, so it runs as
// any other run the agent causes does. Without `run` nothing starts: a
// probe whose bounds were forgotten starts nothing. A server whose
// definition names no folder starts in `own_folder` (none: as
// mcp::server_child_spec says).
struct ServerProbes {
  ServerProbeRun run;
  std::optional<std::filesystem::path> own_folder;

  // Every server starts as this process would start it: unbounded.
  static ServerProbes unbounded();

  // `spec` in the folder it starts in.
  McpProbeSpec placed(McpProbeSpec spec) const;
  // Probes `spec` (placed) through `run` within `limit`; logs why a server
  // was not started. Never fails.
  async::Task<ProbeOutcome> probe(McpProbeSpec spec, std::chrono::milliseconds limit) const;
};

// The stdio server `name` as `definition` starts it: its string "command"
// (nothing without one), the string elements of "args", the string values of
// "env", and its "cwd" (against `folder` when relative). Without one it is
// the person's own server (a project's is always given its folder), which
// never starts where the bundle is built: the agent may write there, and
// the program the server names would read what it wrote. Where it starts
// is decided when it starts, from the rules of the moment.
std::optional<McpProbeSpec> stdio_server_spec(const std::string& name,
                                              const nlohmann::json& definition,
                                              const std::filesystem::path& folder);

// stdio_server_spec of the catalog's stdio servers, in catalog order, a
// relative "cwd" taken against `folder`.
std::vector<McpProbeSpec> mcp_probe_specs(const std::vector<protocol::McpServerEntry>& catalog,
                                          const McpServerDefinitions& definitions,
                                          const std::filesystem::path& folder);

// The folder a bundle's servers start in: its project folder, made absolute.
std::filesystem::path server_start_folder(const protocol::ContextBundle& bundle);

// The valid tools of a tools/list reply ({"result":{"tools":[...]}}); empty
// for anything else.
std::vector<protocol::McpToolEntry> tools_from_list_reply(const nlohmann::json& reply);

// Starts the server within `bounds`, probes it within `limit` and kills it.
// No tools when it cannot be started, fails or runs out of time, and why.
async::Task<ProbeOutcome> probe_mcp_tools(const McpProbeSpec& spec, std::chrono::milliseconds limit,
                                          platform::ChildBounds bounds);

// probe_mcp_tools with the server's name; an empty list for nothing.
async::Task<std::pair<std::string, std::vector<protocol::McpToolEntry>>> probe_mcp_server(
    McpProbeSpec spec, std::chrono::milliseconds limit, platform::ChildBounds bounds);

// Gives each catalog entry the tools listed for its name, when there is at
// least one; other entries keep what they held.
void apply_probed_tools(
    protocol::ContextBundle& bundle,
    std::vector<std::pair<std::string, std::vector<protocol::McpToolEntry>>> results);

// Told of each server whose probe listed nothing, and why.
using ProbeFailed = std::function<void(const std::string& server, const std::string& why)>;

// Fills the tools of every catalog entry whose probe listed at least one
// tool; other entries keep what they held. The servers start where their
// definition says, else where `probes` place them, each run by `probes`.
// `failed` hears of each probe that failed, `not_started` of each server
// its bounds kept from starting. Never fails.
async::Task<void> populate_mcp_tools_via_probe(protocol::ContextBundle& bundle,
                                               const McpServerDefinitions& definitions,
                                               std::chrono::milliseconds limit,
                                               const ServerProbes& probes, ProbeFailed failed = {},
                                               ProbeFailed not_started = {});

}  // namespace zembric::context
