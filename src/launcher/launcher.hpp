#pragma once
// The `zembric` program: it owns no feature. It maps its command line onto
// one command line of `zembric-daemon`, runs the daemon as a child sharing its
// console, streams, environment and folder, and ends with the child's status.

#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zembric::launcher {

// Text the launcher prints itself, then ends with `status`.
struct PrintAndExit {
  std::string text;
  bool to_stdout = true;
  int status = 0;
};

// The daemon's arguments, without the program name.
struct RunDaemon {
  std::vector<std::string> args;
};

using LaunchPlan = std::variant<PrintAndExit, RunDaemon>;

// Decides by the first argument alone; `args` excludes the program name.
// Reads ZEMBRIC_LOG on the one-shot path.
LaunchPlan plan_launch(std::span<const std::string> args);

// The program's main.
int dispatch_first_argument(int argc, char** argv);

}  // namespace zembric::launcher
