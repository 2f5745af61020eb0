#include <fmt/format.h>

#include <cstdio>

#include "core/daemon_mode.hpp"
#include "daemon/daemon_commands.hpp"
#include "ipc/call.hpp"
#include "util/error.hpp"

namespace zembric::daemon {

async::Task<void> run_daemon_stop() {
  const auto mode = core::DaemonMode::user;
  std::optional<std::string> refused;
  try {
    co_await ipc::call<ipc::method::Shutdown>(core::resolve_ipc_pipe_path(mode), mode);
  } catch (const ipc::IpcRemoteError& error) {
    refused = error.what();
  }
  if (refused) throw util::Error(fmt::format("shutdown failed: {}", *refused));
  std::fputs("daemon stopping\n", stdout);
  std::fflush(stdout);
}

}  // namespace zembric::daemon
