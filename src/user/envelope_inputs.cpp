#include "user/envelope_inputs.hpp"

#include <system_error>

#include "agent_reach/agent_door.hpp"
#include "agent_reach/run_admissions.hpp"
#include "agent_reach/server_probe.hpp"
#include "async/blocking.hpp"
#include "context/context_shape.hpp"
#include "context/probe_cache.hpp"
#include "core/service_placeholders.hpp"

namespace zembric::user {

EnvelopeSources default_envelope_sources(std::shared_ptr<agent_reach::EditFolderTurns> turns) {
  EnvelopeSources sources;
  // The servers' tool lists live as long as these sources: the daemon's.
  sources.build_bundle =
      [probes = std::make_shared<context::ProbeCache>(), turns,
       running = agent_reach::server_probes(turns)](
          context::BundleBuildOptions options) -> async::Task<context::BuiltBundle> {
    const auto cwd = options.cwd;
    // Which of the project's servers and hooks are trusted into the catalog
    // is judged as no running command has left the project's files: a
    // change that a put-back is about to undo never decides it.
    auto reach = co_await async::run_blocking([cwd] {
      return std::make_shared<const agent_reach::AgentReach>(
          agent_reach::local_rules(cwd.string()));
    });
    auto found = std::make_shared<context::BuiltBundle>();
    co_await agent_reach::judge_in_turn(
        std::move(reach), turns,
        [found, options = std::move(options)]() mutable -> async::Task<void> {
          *found = co_await async::run_blocking([options = std::move(options)]() mutable {
            return context::build_context_bundle(std::move(options));
          });
        });
    auto built = std::move(*found);
    // A project's servers run what the agent may have written beside them:
    // even the probe runs them as the agent's other runs go, through the door.
    const auto servers = co_await async::run_blocking(
        [running, cwd, bundle = built.bundle, definitions = built.mcp_definitions] {
          return running(cwd, bundle, definitions);
        });
    co_await probes->populate(built.bundle, built.mcp_definitions, context::kProbeLimit, servers);
    co_return built;
  };
  sources.project_filters =
      [](std::filesystem::path project) -> async::Task<context::ContextFilters> {
    co_return co_await async::run_blocking([project = std::move(project)] {
      return context::effective_filters(context::load_context_prefs(),
                                        context::project_key_for_path(project));
    });
  };
  sources.daemon_folder = [] {
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    return error ? std::filesystem::path(".") : folder;
  };
  sources.policy_keys = core::kPlaceholderPolicySigningKeys;
  return sources;
}

std::optional<EnvelopeCaches::Policy> EnvelopeCaches::content_policy() const {
  std::scoped_lock lock(policy_mutex_);
  return policy_;
}

void EnvelopeCaches::set_content_policy(Policy policy) {
  std::scoped_lock lock(policy_mutex_);
  policy_ = std::move(policy);
}

std::optional<std::string> EnvelopeCaches::escrow_key() const {
  std::scoped_lock lock(escrow_mutex_);
  return escrow_key_;
}

void EnvelopeCaches::set_escrow_key(std::string key) {
  std::scoped_lock lock(escrow_mutex_);
  escrow_key_ = std::move(key);
}

}  // namespace zembric::user
