// The project bundle source of the commands: the shared bundle build, then
// the MCP tool probe where the command shows tool lists.

#include "async/blocking.hpp"
#include "context/bundle_builder.hpp"
#include "context/mcp_probe.hpp"
#include "context/project_bundle.hpp"

namespace zembric::context {

ProjectBundleSource default_project_bundle_source(ServerProbesSource probes) {
  return [probes](ProjectBundleRequest request) -> async::Task<protocol::ContextBundle> {
    BundleBuildOptions options;
    options.cwd = request.cwd;
    options.client = request.client;
    options.session_id = request.session_id;
    auto built = co_await async::run_blocking(
        [options = std::move(options)] { return build_context_bundle(options); });
    if (request.probe_tools) {
      ServerProbes running;
      if (probes) {
        running = co_await async::run_blocking(
            [probes, cwd = request.cwd, bundle = built.bundle,
             definitions = built.mcp_definitions] { return probes(cwd, bundle, definitions); });
      }
      co_await populate_mcp_tools_via_probe(built.bundle, built.mcp_definitions, kShownProbeLimit,
                                            running, request.probe_failed, request.not_started);
    }
    co_return std::move(built.bundle);
  };
}

}  // namespace zembric::context
