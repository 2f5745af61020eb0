#pragma once
// Help pages, usage lines and usage-error texts of the command tree, in the
// familiar layout: about, "Usage:", then "Commands:", "Arguments:" and
// "Options:" sections. Nothing is wrapped to the terminal width.

#include <string>
#include <string_view>
#include <vector>

#include "daemon/cli_command.hpp"

namespace zembric::daemon::cli {

// A command as the user reaches it: its full name ("zembric-daemon mcp allow")
// and everything it accepts: its own arguments, the global options it inherits,
// and the parser's own help (and, at the top, version) flags.
struct CommandView {
  const Command* command = nullptr;
  std::string bin_name;
  std::vector<const Arg*> args;
};

// Gives the top command and every group the parser's own `help` subcommand,
// listed last: `help [COMMAND]...` prints the long help of the named command.
void add_help_subcommands(Command& command);

CommandView top_view(const Command& top);
// The view of `sub` reached from `parent`; globals come from the top command.
CommandView child_view(const CommandView& parent, const Command& sub, const Command& top);

// `-h` shows the short form, `--help` and `help <command>` the long form.
std::string render_help(const CommandView& view, bool long_form);
std::string render_usage(const CommandView& view);

// "--name <VALUE>", "--flag", "<NAME>..." as errors and help show an argument.
std::string arg_display(const Arg& arg);

// "error: <message>", the usage line when asked for, and the pointer to --help.
std::string render_error(const CommandView& view, std::string_view message, bool with_usage);

}  // namespace zembric::daemon::cli
