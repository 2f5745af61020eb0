#pragma once
// Which model command-line tools this machine can run for donated tasks.

#include <string>
#include <vector>

namespace zembric::account {

// "claude" then "gemini", each kept when platform::locate_cli_binary finds
// it. Logs "model CLI detected" (cli, path) or the warning "model CLI not
// found on PATH or known npm dir - tasks for this model cannot run" (cli) for
// each. Never fails.
std::vector<std::string> detect_installed_model_clis();

}  // namespace zembric::account
