// The `context` group: each subcommand handed to its handler in src/context.

#include <fmt/format.h>

#include <memory>

#include "context/context_prompt_command.hpp"
#include "core/daemon_mode.hpp"
#include "daemon/daemon_commands.hpp"
#include "util/error.hpp"

namespace zembric::daemon {
namespace {

// Subcommands that wait for the bundle builder or the catalog sync fail
// plainly instead of pretending to work.
[[noreturn]] void not_built_yet(std::string_view command) {
  throw util::Error(fmt::format("`context {}` is not available in this build yet", command));
}

}  // namespace

async::Task<void> run_context_command(const commands::Context& group,
                                      core::DaemonConfig /*config*/) {
  if (const auto* prompt = std::get_if<context_command::Prompt>(&group.command)) {
    co_await context::run_context_prompt_loop(prompt->once,
                                              core::resolve_ipc_pipe_path(core::DaemonMode::user),
                                              std::make_shared<context::Console>());
    co_return;
  }
  std::visit(
      [](const auto& command) {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, context_command::Catalog>) not_built_yet("catalog");
        if constexpr (std::is_same_v<T, context_command::Push>) not_built_yet("push");
        if constexpr (std::is_same_v<T, context_command::Pull>) not_built_yet("pull");
        if constexpr (std::is_same_v<T, context_command::Probe>) not_built_yet("probe");
        if constexpr (std::is_same_v<T, context_command::Export>) not_built_yet("export");
        if constexpr (std::is_same_v<T, context_command::Show>) not_built_yet("show");
        if constexpr (std::is_same_v<T, context_command::Configure>) not_built_yet("configure");
      },
      group.command);
}

}  // namespace zembric::daemon
