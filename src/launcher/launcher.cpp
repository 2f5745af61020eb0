#include "launcher/launcher.hpp"

#include <cstdio>
#include <system_error>

#include "core/version.hpp"
#include "daemon/cli.hpp"
#include "launcher/launcher_texts.hpp"
#include "launcher/one_shot.hpp"
#include "launcher/run_daemon.hpp"

namespace zembric::launcher {
namespace {

LaunchPlan one_shot_plan(std::span<const std::string> args) {
  try {
    return RunDaemon{one_shot_daemon_args(parse_one_shot(args))};
  } catch (const daemon::CliExit& exit) {
    return PrintAndExit{exit.text(), exit.to_stdout(), exit.status()};
  }
}

RunDaemon daemon_with(std::vector<std::string> args) {
  return RunDaemon{std::move(args)};
}

}  // namespace

LaunchPlan plan_launch(std::span<const std::string> args) {
  if (args.empty()) return one_shot_plan(args);
  const std::string& first = args.front();
  const auto rest = args.subspan(1);

  if (first == "-h" || first == "help" || first == "--help") {
    return PrintAndExit{std::string(kHelpText)};
  }
  if (first == "-V" || first == "--version") {
    return PrintAndExit{"zembric " + std::string(core::kDaemonVersion) + "\n"};
  }
  if (first == "login" || first == "logout") return daemon_with({first});
  if (first == "enrol" || first == "enroll") return daemon_with({"enrol"});
  if (first == "mcp") return daemon_with({"mcp-serve"});
  if (first == "donor") {
    std::vector<std::string> out{"--mode", "donor"};
    out.insert(out.end(), rest.begin(), rest.end());
    return RunDaemon{std::move(out)};
  }
  if (first == "cli" || first == "session" || first == "chat") {
    std::vector<std::string> out{"delegate-session"};
    out.insert(out.end(), rest.begin(), rest.end());
    return RunDaemon{std::move(out)};
  }
  if (first == "vault" || first == "escrow" || first == "dispute" || first == "context") {
    return RunDaemon{{args.begin(), args.end()}};
  }
  if (first == "status")
    return not_available_plan("status", "zembric donor   (to view donor status)");
  return one_shot_plan(args);
}

int dispatch_first_argument(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto plan = plan_launch(args);
  if (const auto* print = std::get_if<PrintAndExit>(&plan)) {
    std::FILE* stream = print->to_stdout ? stdout : stderr;
    std::fwrite(print->text.data(), 1, print->text.size(), stream);
    std::fflush(stream);
    return print->status;
  }
  return run_daemon(std::get<RunDaemon>(plan).args);
}

}  // namespace zembric::launcher
