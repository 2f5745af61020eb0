#pragma once
// Runs the one command of the command line, or the daemon mode when there is
// none.

#include "async/runtime.hpp"
#include "core/daemon_config.hpp"
#include "daemon/cli.hpp"

namespace zembric::daemon {

async::Task<void> dispatch(Cli cli, core::DaemonConfig config);

}  // namespace zembric::daemon
