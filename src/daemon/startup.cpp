#include "daemon/startup.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <variant>

#include "core/paths.hpp"
#include "daemon/dispatch.hpp"
#include "log/logging.hpp"
#include "platform/local_stream_socket.hpp"
#include "util/error.hpp"

namespace zembric::daemon {
namespace {

template <class... Command>
bool command_is(const Cli& cli) {
  return cli.command && (std::holds_alternative<Command>(*cli.command) || ...);
}

}  // namespace

void set_up_logging(const Cli& cli) {
  log::LoggingOptions options;
  options.log = cli.log;
  options.background = cli.background;
  options.log_dir = [] { return core::resolve_config_dir(); };
  // Standard output belongs to what the command answers: the MCP servers'
  // messages, the client's answer (`zembric "..." > answer.txt`).
  if (command_is<commands::McpServe, commands::McpBridge, commands::Delegate,
                 commands::DelegateSession>(cli)) {
    options.console = log::ConsoleStream::standard_error;
  }
  log::install_logging(options);
}

void apply_global_overrides(const Cli& cli, core::DaemonConfig& config) {
  if (cli.relay_url) config.relay_url = *cli.relay_url;
  if (cli.idle) config.idle_timeout_seconds = *cli.idle;
}

async::Task<void> daemon_main(Cli cli) {
  set_up_logging(cli);
  auto config =
      util::with_context("loading daemon config", [] { return core::load_daemon_config(); });
  apply_global_overrides(cli, config);
  co_await dispatch(std::move(cli), std::move(config));
}

int run_process(int argc, char** argv) {
  auto cli = parse_cli_or_exit(argc, argv);
  // A peer that hangs up must give a write error, not end the process.
  platform::ignore_broken_pipe_signal();
  std::unique_ptr<async::Runtime> runtime;
  try {
    runtime = std::make_unique<async::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  int status = 0;
  try {
    runtime->block_on([&cli]() { return daemon_main(std::move(cli)); });
  } catch (...) {
    const auto report = util::format_error_report(std::current_exception());
    log::shutdown_logging();
    std::fputs(report.c_str(), stderr);
    status = 1;
  }
  runtime.reset();
  log::shutdown_logging();
  std::fflush(stdout);
  return status;
}

}  // namespace zembric::daemon
