#include "client/user_daemon_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "console/console_text.hpp"
#include "core/daemon_mode.hpp"
#include "log/log.hpp"
#include "platform/inherited_child.hpp"
#include "platform/local_stream_socket.hpp"
#include "platform/stream_capture_file.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUserDaemonLinkLog = "zembric_daemon::delegate";

// The most of a started daemon's last words shown: its error report.
constexpr std::size_t kShownReportBytes = 4096;
// A daemon that lost the single-instance lock ends at once, while the winner
// is already past taking it: this long for the winner to answer.
constexpr std::chrono::milliseconds kWinnerGrace{1000};

// Daemons this process started: collected once they end, so a long chat that
// outlives the daemon it started leaves no zombie behind.
class StartedDaemons {
 public:
  void add(int pid) {
    std::scoped_lock lock(mutex_);
    pids_.push_back(pid);
  }
  void reap_ended() {
    std::scoped_lock lock(mutex_);
    std::erase_if(pids_, [](int pid) { return platform::reap_if_ended(pid); });
  }

 private:
  std::mutex mutex_;
  std::vector<int> pids_;
};

StartedDaemons& started_daemons() {
  static StartedDaemons daemons;
  return daemons;
}

// Where the started daemon's standard error goes: its error report, should
// it end before its socket answers. Without such a file (no temporary
// folder) it goes nowhere, as the rest of its streams do.
std::unique_ptr<platform::StreamCaptureFile> capture_for_report() {
  try {
    return std::make_unique<platform::StreamCaptureFile>();
  } catch (const std::exception& e) {
    ZLOG_WARN(kUserDaemonLinkLog, "cannot keep the started user daemon's error report",
              {"error", e.what()});
    return nullptr;
  }
}

util::Error ended_before_answering(int status, const platform::StreamCaptureFile* said) {
  // A status of -1: collected elsewhere before this probe looked.
  const auto how = status < 0 ? std::string("the user daemon ended before its socket answered")
                              : fmt::format(
                                    "the user daemon ended with status {} before its "
                                    "socket answered",
                                    status);
  const auto report = said == nullptr ? std::string()
                                      : console::strip_terminal_controls(
                                            util::decode_utf8_lossy(said->text(kShownReportBytes)));
  const auto trimmed = util::trim_white_space(report);
  if (trimmed.empty()) return util::Error(how + ".\nIts log: `zembric-daemon daemon logs`.");
  return util::Error(how + ":\n" + std::string(trimmed));
}

}  // namespace

UserDaemonLink default_user_daemon_link() {
  UserDaemonLink link;
  link.socket_path = [] { return core::resolve_ipc_pipe_path(core::DaemonMode::user); };
  return link;
}

async::Task<bool> user_daemon_reachable(const UserDaemonLink& link) {
  try {
    // A full queue (nothing returned) means a daemon is there but busy; only
    // an accepted connection counts.
    co_return platform::connect_local_stream_socket(link.socket_path()).has_value();
  } catch (const std::exception&) {
    co_return false;
  }
}

std::vector<std::string> user_daemon_arguments(std::optional<std::uint64_t> idle_secs) {
  std::vector<std::string> args{"--mode", "user", "--background"};
  if (idle_secs) {
    args.push_back("--idle");
    args.push_back(std::to_string(*idle_secs));
  }
  return args;
}

async::Task<void> ensure_user_daemon_running(const UserDaemonLink& link,
                                             std::optional<std::uint64_t> idle_secs) {
  started_daemons().reap_ended();
  if (co_await user_daemon_reachable(link)) co_return;

  auto program = link.program;
  if (program.empty()) {
    program = util::with_context("resolving current executable path for daemon auto-spawn", [] {
      auto self = platform::current_executable_path();
      if (self.empty()) throw util::Error("the system does not name this executable");
      return self;
    });
  }
  const auto said = capture_for_report();
  const int pid = util::with_context("spawning user daemon via " + program.string(), [&] {
    return platform::spawn_background_child(program.string(), user_daemon_arguments(idle_secs),
                                            said ? said->descriptor() : -1);
  });
  started_daemons().add(pid);

  // The daemon we started may end at once because another one won the
  // single-instance lock; that one will answer, so probing goes on for a
  // while after it ended. One that ended for a reason of its own says why.
  const int probes_after_end = std::max<int>(
      1,
      static_cast<int>(kWinnerGrace / std::max(link.probe_interval, std::chrono::milliseconds(1))));
  std::optional<int> ended;
  int probes_since_end = 0;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int probe = 1; probe <= link.probes; ++probe) {
    pause.expires_after(link.probe_interval);
    co_await pause.async_wait(asio::use_awaitable);
    if (co_await user_daemon_reachable(link)) {
      ZLOG_INFO(kUserDaemonLinkLog, "user daemon ready after auto-spawn", {"attempts", probe});
      co_return;
    }
    if (!ended) {
      ended = platform::exit_status_if_ended(pid);
    } else if (++probes_since_end >= probes_after_end) {
      break;
    }
  }
  if (ended) throw ended_before_answering(*ended, said.get());
  throw util::Error(
      "user daemon did not become reachable within 5 s after auto-spawn.\nRun `zembric-daemon "
      "--mode user` manually to diagnose startup errors.");
}

std::string user_daemon_socket(const UserDaemonLink& link) {
  return util::with_context("resolving daemon IPC socket path", [&] { return link.socket_path(); });
}

async::Task<void> send_permission_decision(const UserDaemonLink& link, std::string call_id,
                                           std::string decision) {
  co_await call_user_daemon<ipc::method::PermissionRespond>(
      link, {{"call_id", std::move(call_id)}, {"decision", std::move(decision)}});
}

}  // namespace zembric::client
