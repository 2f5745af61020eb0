#include "context/probe_cache.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <string_view>
#include <utility>

#include "async/task_group.hpp"
#include "context/bundle_files.hpp"
#include "log/log.hpp"
#include "platform/child_environment.hpp"

namespace zembric::context {

namespace {

// This process's environment with the server's own variables over it.
std::vector<std::string> environment_of(const McpProbeSpec& spec) {
  platform::ChildEnvironment environment;
  for (const auto& [name, value] : spec.env) environment.changes.insert_or_assign(name, value);
  auto lines = environment.entries();
  std::ranges::sort(lines);
  return lines;
}

}  // namespace

ProbeKey probe_key_of(const McpProbeSpec& spec) {
  return ProbeKey{.command = spec.command.value_or(""),
                  .args = spec.args,
                  .environment = environment_of(spec),
                  .folder = mcp::server_working_folder(spec).string()};
}

ProbeCache::ProbeCache(std::shared_ptr<const async::Clock> clock,
                       std::chrono::steady_clock::duration fresh)
    : clock_(std::move(clock)), fresh_(fresh) {}

std::optional<ProbeCache::Tools> ProbeCache::fresh(const ProbeKey& key) const {
  const auto now = clock_->now();
  std::scoped_lock lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || now - found->second.probed_at >= fresh_) return std::nullopt;
  return found->second.tools;
}

void ProbeCache::keep(ProbeKey key, Tools tools) {
  const auto now = clock_->now();
  std::scoped_lock lock(mutex_);
  // Lapsed lists go, so that servers whose definition changed do not pile up.
  std::erase_if(entries_,
                [&](const auto& entry) { return now - entry.second.probed_at >= fresh_; });
  entries_.insert_or_assign(std::move(key), Entry{now, std::move(tools)});
}

async::Task<void> ProbeCache::populate(protocol::ContextBundle& bundle,
                                       const McpServerDefinitions& definitions,
                                       std::chrono::milliseconds limit,
                                       const ServerProbes& probes) {
  std::vector<McpProbeSpec> specs =
      mcp_probe_specs(bundle.mcp_catalog, definitions, server_start_folder(bundle));
  if (specs.empty()) co_return;
  for (auto& spec : specs) spec = probes.placed(std::move(spec));
  std::vector<ProbeKey> keys;
  std::vector<std::optional<Tools>> listed(specs.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    keys.push_back(probe_key_of(specs[i]));
    listed[i] = fresh(keys[i]);
    if (listed[i]) {
      ZLOG_DEBUG(kBundleLogTarget, "MCP server tools reused from an earlier probe",
                 {"server", specs[i].name});
    } else {
      missing.push_back(i);
    }
  }
  if (!missing.empty()) {
    // The group joins every probe before this frame, which they write into,
    // can end.
    co_await async::with_task_group(
        co_await boost::asio::this_coro::executor,
        [&](async::TaskGroup& group) -> async::Task<void> {
          for (const std::size_t i : missing) {
            group.spawn([](const ServerProbes& probes, McpProbeSpec spec,
                           std::chrono::milliseconds limit,
                           std::optional<Tools>& out) -> async::Task<void> {
              out = (co_await probes.probe(std::move(spec), limit)).tools;
            }(probes, specs[i], limit, listed[i]));
          }
          co_await group.join();
        });
    for (const std::size_t i : missing) {
      if (listed[i]) keep(std::move(keys[i]), *listed[i]);
    }
  }

  std::vector<std::pair<std::string, Tools>> results;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (listed[i]) results.emplace_back(specs[i].name, std::move(*listed[i]));
  }
  apply_probed_tools(bundle, std::move(results));
}

}  // namespace zembric::context
