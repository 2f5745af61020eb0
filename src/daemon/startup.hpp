#pragma once
// The asynchronous body of zembric-daemon: logging, configuration, the
// overrides every command sees, and the dispatch to one command.

#include "async/runtime.hpp"
#include "core/daemon_config.hpp"
#include "daemon/cli.hpp"

namespace zembric::daemon {

// Installs logging for this command line: the console (standard error for
// the two MCP stdio commands) or, with --background, the log file.
void set_up_logging(const Cli& cli);

// Lays the --relay-url and --idle overrides over the loaded configuration.
void apply_global_overrides(const Cli& cli, core::DaemonConfig& config);

async::Task<void> daemon_main(Cli cli);

// The whole process: parse, runtime, daemon_main, the error report. Returns
// the exit status.
int run_process(int argc, char** argv);

}  // namespace zembric::daemon
