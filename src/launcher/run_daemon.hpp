#pragma once
// Finding and running zembric-daemon: the copy beside the launcher wins, so
// an unpacked pair of programs works without touching PATH; otherwise PATH.

#include <string>
#include <vector>

namespace zembric::launcher {

inline constexpr const char* kDaemonProgram = "zembric-daemon";

// Runs the daemon with `args` and returns the status the launcher ends with:
// the child's own, 128 + signal when a signal ended it, 1 (with a report on
// standard error) when it could not be started.
int run_daemon(const std::vector<std::string>& args);

}  // namespace zembric::launcher
