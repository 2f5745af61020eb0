#pragma once
// What the person's own MCP server may not read or run. It runs as the
// person, but whatever it loads from a folder the agent may edit is the
// agent's: a module on its PYTHONPATH, a preload NODE_OPTIONS names, a
// Makefile or package.json its wrapper reads after a `cd`. No reading of its
// definition finds them all, so the kernel takes the edit folders out of its
// view, with the product folder (this machine's keys and sign-in, its trust
// and policy), and it meets a refusal wherever it reaches there. Naming an
// edit folder in its definition makes it one of the project's servers
// instead, which reads the edit folders within the chat's bounds.

#include <string>
#include <string_view>

#include "agent_reach/own_servers.hpp"
#include "agent_reach/reach.hpp"
#include "platform/hidden_paths.hpp"

namespace zembric::agent_reach {

// The edit folders of `reach`, each as written and as its links resolve,
// and every entry of the product folder but the one the person's servers
// start in (own_servers.hpp). Blocking.
platform::HiddenPaths own_server_hidden(const AgentReach& reach);

// What is said when the person's own server named `server` failed and
// `output` (its error, its last words) reports a permission error on a path
// in an edit folder of `reach`: which folder it reached, and that naming
// that folder in its definition makes it one of the project's servers.
// Empty when `output` reports no such refusal. Blocking.
OwnServerLine own_server_reach_note(const AgentReach& reach, std::string_view server,
                                    std::string_view output);

}  // namespace zembric::agent_reach
