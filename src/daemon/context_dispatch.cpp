// The `context` group: each subcommand handed to its handler in src/context.

#include <filesystem>
#include <memory>
#include <optional>

#include "agent_reach/own_servers.hpp"
#include "agent_reach/run_admissions.hpp"
#include "agent_reach/server_probe.hpp"
#include "async/blocking.hpp"
#include "context/catalog_commands.hpp"
#include "context/console_prompt.hpp"
#include "context/context_configure_command.hpp"
#include "context/context_prompt_command.hpp"
#include "context/context_show_command.hpp"
#include "context/export_command.hpp"
#include "context/probe_command.hpp"
#include "context/project_bundle.hpp"
#include "core/daemon_mode.hpp"
#include "daemon/daemon_commands.hpp"

namespace zembric::daemon {
async::Task<void> run_context_command(const commands::Context& group, core::DaemonConfig config) {
  // A context command is a process of its own, where no run of an agent's
  // takes a turn of the edit folders: its probes take none.
  const auto& command = group.command;
  if (std::holds_alternative<context_command::Catalog>(command)) {
    context::run_context_catalog();
  } else if (std::holds_alternative<context_command::Push>(command)) {
    co_await context::run_context_push(config.relay_url);
  } else if (std::holds_alternative<context_command::Pull>(command)) {
    co_await context::run_context_pull(config.relay_url);
  } else if (std::holds_alternative<context_command::Probe>(command)) {
    co_await context::run_context_probe(co_await async::run_blocking([] {
      std::error_code error;
      const auto here = std::filesystem::current_path(error);
      return agent_reach::own_server_folder(
          agent_reach::local_rules(error ? std::nullopt : std::optional(here.string())));
    }));
  } else if (const auto* export_ = std::get_if<context_command::Export>(&command)) {
    co_await context::run_context_export(
        export_->out, export_->cwd, export_->session_id,
        context::default_project_bundle_source(agent_reach::server_probes(nullptr)));
  } else if (const auto* show = std::get_if<context_command::Show>(&command)) {
    co_await context::run_context_show(
        show->cwd, show->session_id, show->json,
        context::default_project_bundle_source(agent_reach::server_probes(nullptr)));
  } else if (const auto* configure = std::get_if<context_command::Configure>(&command)) {
    co_await context::run_context_configure(
        *configure, context::stdin_is_terminal(), std::make_shared<context::Console>(),
        context::default_project_bundle_source(agent_reach::server_probes(nullptr)));
  } else if (const auto* prompt = std::get_if<context_command::Prompt>(&command)) {
    co_await context::run_context_prompt_loop(prompt->once,
                                              core::resolve_ipc_pipe_path(core::DaemonMode::user),
                                              std::make_shared<context::Console>());
  }
}

}  // namespace zembric::daemon
