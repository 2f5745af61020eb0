#pragma once
// What makes a project's command list untrusted, said per command: the list
// the user trusted is kept with its digest, and the list now is compared
// with it command by command (by kind, file, name and matcher) and, within
// a command, file by file. The comparison reads the commands as written, so
// it holds whatever a command's record covers.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "context/project_commands.hpp"

namespace zembric::context {

// The list as the trust record keeps it beside its digest: per command what
// names it, the files and folders it runs with their digests, and a digest
// of the rest of its definition (a server's environment may hold secrets).
nlohmann::json trust_record_of(const std::vector<ProjectCommand>& commands);

// One line per command that the trusted list does not hold as it is now,
// and per command gone from it: "MCP server \"x\" in /p/.mcp.json: /p/x.py
// changed". `trusted` is the trusted list as trust_record_of keeps it; null
// when the project's commands were never trusted ("not trusted yet"), any
// other value when a list was trusted but not kept.
std::vector<std::string> trust_changes(const std::vector<ProjectCommand>& now,
                                       const nlohmann::json& trusted);

}  // namespace zembric::context
