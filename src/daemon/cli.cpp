/*
 * Turns the process arguments into a Cli record. The command tree is built, given its help
 * subcommands and matched against the words; the chosen command's maker then builds the subcommand
 * record, and the global options are copied in beside it.
 */
#include "daemon/cli.hpp"

#include <cstdio>
#include <cstdlib>

#include "daemon/cli_command.hpp"
#include "daemon/cli_help.hpp"
#include "daemon/cli_matcher.hpp"
#include "util/error.hpp"

namespace zembric::daemon {

Cli parse_cli(std::span<const std::string> args) {
  // The tree lives for this parse only; it reads the environment fallbacks.
  auto top = cli::build_cli_command();
  cli::add_help_subcommands(top);
  // Skips the program path. An empty span is passed on as it is, because subspan(1) on it would be
  // undefined.
  const auto words = args.empty() ? args : args.subspan(1);
  const auto line = cli::match_command_line(top, words);

  Cli out;
  // A path of one entry is the top command alone, which leaves `command` absent. Otherwise the
  // last entry is the innermost command, and its maker wraps any group around it.
  if (line.path.size() > 1) {
    const auto* chosen = line.path.back();
    if (chosen->make == nullptr) {
      throw util::Error("command line: '" + std::string(chosen->name) + "' builds no record");
    }
    out.command = chosen->make(line.own);
  }
  const auto& g = line.globals;
  // value() throws when nothing was matched, so `mode` and `log` rely on the command table giving
  // them a default.
  out.mode = g.value("mode");
  out.relay_url = g.text("relay_url");
  out.access_token = g.text("access_token");
  out.log = g.value("log");
  out.background = g.flag("background");
  out.model = g.text("model");
  out.pick_model = g.flag("pick_model");
  // Range-checked to 0..=255 by the matcher.
  if (auto max_concurrent = g.optional_number("max_concurrent")) {
    out.max_concurrent = static_cast<std::uint8_t>(*max_concurrent);
  }
  out.per_task_tokens = g.optional_number("per_task_tokens");
  out.weekly_budget = g.optional_number("weekly_budget");
  out.idle = g.optional_number("idle");
  return out;
}

Cli parse_cli_or_exit(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  try {
    return parse_cli(args);
  } catch (const CliExit& exit) {
    std::FILE* stream = exit.to_stdout() ? stdout : stderr;
    std::fwrite(exit.text().data(), 1, exit.text().size(), stream);
    std::fflush(stream);
    std::exit(exit.status());
  }
}

}  // namespace zembric::daemon
