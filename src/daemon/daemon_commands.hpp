#pragma once
// `daemon stop` and `daemon logs`.

#include <filesystem>
#include <string>

#include "async/runtime.hpp"

namespace zembric::daemon {

// Asks the running user daemon to end.
async::Task<void> run_daemon_stop();

// Prints the log file of background daemons exactly as it is.
async::Task<void> run_daemon_logs();

// The log file's text, or "reading {path}" over the I/O error.
std::string read_log_file(const std::filesystem::path& path);

}  // namespace zembric::daemon
