#include "platform_mcp/user_daemon_link.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/daemon_mode.hpp"
#include "ipc/client.hpp"
#include "platform/inherited_child.hpp"
#include "util/error.hpp"

namespace zembric::platform_mcp {
namespace {

namespace asio = boost::asio;

async::Task<bool> socket_answers(const UserDaemonLink& link) {
  try {
    co_await ipc::call_daemon_ipc(link.socket_path(), core::DaemonMode::user, "status", nullptr);
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

UserDaemonLink default_user_daemon_link() {
  UserDaemonLink link;
  link.socket_path = [] { return core::resolve_ipc_pipe_path(core::DaemonMode::user); };
  return link;
}

async::Task<void> ensure_user_daemon_running(const UserDaemonLink& link,
                                             std::optional<std::uint64_t> idle_secs) {
  if (co_await socket_answers(link)) co_return;

  auto program = link.program;
  if (program.empty()) {
    program = util::with_context("resolving current executable path for daemon auto-spawn", [] {
      auto self = platform::current_executable_path();
      if (self.empty()) throw util::Error("the system does not name this executable");
      return self;
    });
  }
  std::vector<std::string> args{"--mode", "user", "--background"};
  if (idle_secs) {
    args.push_back("--idle");
    args.push_back(std::to_string(*idle_secs));
  }
  const int pid = platform::spawn_background_child(program.string(), args);

  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int probe = 0; probe < link.probes; ++probe) {
    pause.expires_after(link.probe_interval);
    co_await pause.async_wait(asio::use_awaitable);
    if (co_await socket_answers(link)) co_return;
    // A daemon that already ended will never answer.
    if (platform::reap_if_ended(pid)) break;
  }
  throw util::Error(
      "user daemon did not become reachable within 5 s after auto-spawn.\nRun `zembric-daemon "
      "--mode user` manually to diagnose startup errors.");
}

async::Task<nlohmann::json> call_user_daemon(const UserDaemonLink& link, std::string method,
                                             nlohmann::json params) {
  const auto path =
      util::with_context("resolving daemon IPC socket path", [&] { return link.socket_path(); });
  co_return co_await ipc::call_daemon_ipc(path, core::DaemonMode::user, std::move(method),
                                          std::move(params));
}

}  // namespace zembric::platform_mcp
