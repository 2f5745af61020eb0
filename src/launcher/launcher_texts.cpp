#include "launcher/launcher_texts.hpp"

#include <string>

namespace zembric::launcher {

const std::string_view kHelpText =
    "zembric \u2014 one binary for the Zembric MCP server, CLI, and donor daemon.\n"
    "\n"
    "USAGE:\n"
    "  zembric [PROMPT] [--model M] [--max-coins N] [--timeout S]   run a one-shot task\n"
    "  cat file | zembric                                           prompt from stdin\n"
    "  zembric cli [--model M] [--max-coins N]                      interactive multi-turn "
    "session (aliases: session, chat)\n"
    "  zembric login                                                log in (opens browser) + "
    "auto-enrols device\n"
    "  zembric logout                                               log out, clear credentials\n"
    "  zembric enrol                                                re-register this device (if "
    "auto-enrol failed)\n"
    "  zembric donor [--model M] [--max-concurrent N] ...           run as a donor\n"
    "  zembric mcp                                                  MCP server over stdio\n"
    "  zembric vault setup | unlock | lock                          encryption vault\n"
    "  zembric context push | pull | catalog | probe                share your MCP servers + "
    "agents (relay)\n"
    "  zembric --version | --help\n"
    "\n"
    "Login happens automatically on first use; you do not run `login` separately.\n"
    "The words login/logout/enrol/enroll/donor/mcp/cli/session/chat/vault/escrow/dispute/context/"
    "status are reserved \u2014\n"
    "to send one as a prompt, pipe it via stdin (e.g. `echo donor | zembric`).\n";

PrintAndExit not_available_plan(std::string_view word, std::string_view instead) {
  std::string text = "zembric ";
  text.append(word);
  text.append(
      ": not available in this build yet \u2014 it lands in the next release.\nFor now use:  ");
  text.append(instead);
  text.append("\n");
  return PrintAndExit{std::move(text), false, 1};
}

}  // namespace zembric::launcher
