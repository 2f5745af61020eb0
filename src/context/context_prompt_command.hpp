#pragma once
// `context prompt`: answers, on the console, the context-bundle
// confirmations that the running user daemon holds. Each is fetched with the
// daemon's long poll, shown, and the typed choice sent back.

#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "context/console_prompt.hpp"

namespace zembric::context {

// Runs until end of input, or after the first answer when `once` is set.
// Fails with the IPC client's error, "context.next_pending failed: {}" or
// "response missing confirm_id", or when standard input cannot be read.
async::Task<void> run_context_prompt_loop(bool once, std::string socket_path,
                                          std::shared_ptr<Console> console);

}  // namespace zembric::context
