#pragma once
// Why the person's command rules refuse a command of the agent's, said so
// that the agent can go on within them: which operator, word or git option
// fell outside the rules, which parts of the command would run on their
// own, and that the granted commands still run one at a time. A model told
// only that the shell is off stops using it for the rest of its turn,
// though `git log` alone would have run. The judgement is the rules' own
// (allowlist_rules.hpp); this only explains it.

#include <string>
#include <string_view>
#include <vector>

#include "agent_reach/allowlist_rules.hpp"

namespace zembric::agent_reach {

// The commands the rules grant, as the person granted them ("git", "npm
// test"), in order; "*" grants every command.
std::vector<std::string> granted_commands(const std::vector<AllowlistRule>& rules);

// Why `rules`, which grant some commands, refuse `command`, for the agent.
std::string why_command_refused(const std::vector<AllowlistRule>& rules, std::string_view command);

}  // namespace zembric::agent_reach
