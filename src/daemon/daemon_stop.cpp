#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/daemon_mode.hpp"
#include "daemon/daemon_commands.hpp"
#include "ipc/client.hpp"
#include "util/error.hpp"

namespace zembric::daemon {

async::Task<void> run_daemon_stop() {
  const auto mode = core::DaemonMode::user;
  const auto response =
      co_await ipc::call_daemon_ipc(core::resolve_ipc_pipe_path(mode), mode, "shutdown", nullptr);
  if (response.is_object() && response.contains("error")) {
    const auto& error = response["error"];
    const bool has_text =
        error.is_object() && error.contains("message") && error["message"].is_string();
    throw util::Error(fmt::format(
        "shutdown failed: {}", has_text ? error["message"].get<std::string>() : "unknown error"));
  }
  std::fputs("daemon stopping\n", stdout);
  std::fflush(stdout);
}

}  // namespace zembric::daemon
