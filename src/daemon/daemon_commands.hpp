#pragma once
// `daemon stop` and `daemon logs`.

#include <filesystem>
#include <string>

#include "async/runtime.hpp"
#include "core/daemon_config.hpp"
#include "daemon/cli.hpp"

namespace zembric::daemon {

// Asks the running user daemon to end.
async::Task<void> run_daemon_stop();

// Prints the log file of background daemons exactly as it is.
async::Task<void> run_daemon_logs();

// Runs one subcommand of the `context` group.
async::Task<void> run_context_command(const commands::Context& group, core::DaemonConfig config);

// The log file's text, or "reading {path}" over the I/O error.
std::string read_log_file(const std::filesystem::path& path);

}  // namespace zembric::daemon
