#pragma once
// `permission prompt`: answers, on the console, the MCP permission requests
// that the running user daemon holds for its donors' agents. Each is fetched
// with the daemon's long poll, shown, and the typed choice sent back.

#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "context/console_prompt.hpp"

namespace zembric::daemon {

// Runs until end of input, or after the first answer when `once` is set.
// Fails with the IPC client's error, "permission.next_pending failed: {}" or
// "response missing call_id", or when standard input cannot be read.
async::Task<void> run_permission_prompt_loop(bool once, std::string socket_path,
                                             std::shared_ptr<context::Console> console);

}  // namespace zembric::daemon
