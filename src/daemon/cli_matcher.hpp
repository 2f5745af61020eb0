#pragma once
// Matches command-line words against the command tree.
//
// Rules: global options are accepted on every command, before or after the
// subcommand name; the deepest explicit value wins. An option takes one value,
// as the next word or joined with '='; a short option also takes it joined
// ("-pTEXT"). A word starting with '-' is never taken as a value (write
// "--prompt=-x" for that); after "--" every word is a positional value. Values
// are checked as they are matched, environment values and defaults when the
// command they belong to is left. An option may be given once per command.

#include <span>
#include <string>
#include <vector>

#include "daemon/cli_command.hpp"

namespace zembric::daemon::cli {

struct MatchedLine {
  std::vector<const Command*> path;  // the top command first, the chosen one last
  Matches globals;                   // the global options, filled in
  Matches own;                       // the chosen command's own arguments
};

// `top` must carry the `help` subcommands (add_help_subcommands). Throws
// CliExit for help and version requests and for rejected command lines.
MatchedLine match_command_line(const Command& top, std::span<const std::string> words);

}  // namespace zembric::daemon::cli
