#include "launcher/launcher.hpp"

#include <algorithm>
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

// A command that drops the rest of its words still answers a request for its
// help: the daemon command prints it and does nothing else, where the bare
// command would sign in, sign out or start a server.
RunDaemon daemon_with(std::string command, std::span<const std::string> rest) {
  const auto help = std::ranges::find_if(
      rest, [](const std::string& word) { return word == "-h" || word == "--help"; });
  if (help == rest.end()) return RunDaemon{{std::move(command)}};
  return RunDaemon{{std::move(command), *help}};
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
  if (first == "login" || first == "logout") return daemon_with(first, rest);
  if (first == "enrol" || first == "enroll") return daemon_with("enrol", rest);
  if (first == "mcp") return daemon_with("mcp-serve", rest);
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
