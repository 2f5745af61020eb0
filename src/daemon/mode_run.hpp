#pragma once
// The long-lived daemon run when no subcommand is given.

#include "async/runtime.hpp"
#include "core/daemon_config.hpp"
#include "core/daemon_mode.hpp"
#include "daemon/cli.hpp"

namespace zembric::daemon {

// The --mode text as a mode: "unknown mode: X" over "unknown daemon mode: X".
core::DaemonMode check_mode(const std::string& text);

// Copies the donor options and the static token of the command line into the
// configuration, and the mode itself.
void apply_mode_overrides(const Cli& cli, core::DaemonMode mode, core::DaemonConfig& config);

async::Task<void> run_daemon_mode(Cli cli, core::DaemonConfig config);

}  // namespace zembric::daemon
