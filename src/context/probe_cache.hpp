#pragma once
// The tool lists of the user's stdio MCP servers, kept in the user daemon for
// a while: every chat turn's bundle names the same servers, and starting
// them (node, npx) costs far more than the rest of a turn. A list is kept
// under exactly what starts its server (command, arguments, and the
// environment and working folder the probe gives it: this process's own with
// the definition's over them), so a changed definition is a new key; a probe
// that failed or ran out of time is not kept, so the next build tries again.
// `context probe` never looks here: it always asks the servers.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "context/mcp_discovery.hpp"
#include "context/mcp_probe.hpp"
#include "protocol/context_bundle.hpp"

namespace zembric::context {

inline constexpr std::chrono::minutes kProbeFresh{10};

// What starts a probed server. The environment may hold secrets: a key is
// kept in memory only, never logged.
struct ProbeKey {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> environment;  // NAME=value, sorted
  std::string folder;

  friend auto operator<=>(const ProbeKey&, const ProbeKey&) = default;
};

// The key of `spec` as the probe would start it now.
ProbeKey probe_key_of(const McpProbeSpec& spec);

class ProbeCache {
 public:
  explicit ProbeCache(std::shared_ptr<const async::Clock> clock = async::steady_clock(),
                      std::chrono::steady_clock::duration fresh = kProbeFresh);

  // populate_mcp_tools_via_probe, starting only the servers whose lists are
  // not fresh here; those are probed at the same time, each run by
  // `probes`. Never fails.
  async::Task<void> populate(protocol::ContextBundle& bundle,
                             const McpServerDefinitions& definitions,
                             std::chrono::milliseconds limit, const ServerProbes& probes);

 private:
  using Tools = std::vector<protocol::McpToolEntry>;
  struct Entry {
    async::Clock::time_point probed_at;
    Tools tools;
  };

  std::optional<Tools> fresh(const ProbeKey& key) const;
  void keep(ProbeKey key, Tools tools);

  std::shared_ptr<const async::Clock> clock_;
  std::chrono::steady_clock::duration fresh_;
  mutable std::mutex mutex_;
  std::map<ProbeKey, Entry> entries_;
};

}  // namespace zembric::context
