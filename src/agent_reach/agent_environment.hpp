#pragma once
// The variables a run caused by the donor's agent inherits. The user daemon
// inherits the shell it was started from, and with it the person's keys and
// tokens (ANTHROPIC_API_KEY, GITHUB_TOKEN, AWS_SECRET_ACCESS_KEY, ...); a
// command the agent steers could print them into its answer. So a relayed
// command, a hook and a server started for the agent get this process's
// environment without:
//  - every variable whose name contains KEY, TOKEN, SECRET, PASSWORD or
//    CREDENTIAL, in any case. The rule is by name only, so that anyone can
//    tell what a command sees: KEYBOARD_LAYOUT goes too.
//  - every variable of the daemon's own (ZEMBRIC_...): its service access
//    and settings are nothing a command needs.
// What a server's or hook's own definition sets stays, whatever its name:
// the person wrote it there for that program. Everything else stays: PATH,
// HOME, LANG, TERM, and SSH_AUTH_SOCK, which names a socket a confined
// command cannot connect to (it makes no Unix socket) and which a command
// without confinement could find without the variable.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembric::agent_reach {

// Set (a value) or removed (nothing) on top of this process's environment,
// as platform::ChildEnvironment takes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Whether a run caused by the agent goes without a variable of this name.
bool withheld_from_agent(std::string_view name);

// The changes that make the environment of such a run from `daemon` (this
// process's environment, "NAME=value" entries): each withheld name of it
// removed, then `own` (the definition's entries) set.
EnvironmentChanges agent_environment(const std::vector<std::string>& daemon,
                                     const std::map<std::string, std::string>& own = {});

// This process's environment as "NAME=value" entries.
std::vector<std::string> process_environment();

}  // namespace zembric::agent_reach
