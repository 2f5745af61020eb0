#pragma once
// Why a confined program could not start when what its name finds on PATH
// lies where its bounds keep it out (a pyenv shim in home's hidden
// ~/.pyenv, say). The kernel says no more than "Permission denied", so a
// relayed command and a project's MCP server answer this instead, with the
// read rule that lets the program run.

#include <string>
#include <string_view>

#include "mcp/stdio_client.hpp"
#include "platform/confinement.hpp"

namespace zembric::agent_reach {

// How the program's name is looked up on PATH.
enum class PathSearch {
  // A shell: past a match it may not run it goes on along PATH, and runs a
  // later one when there is one.
  shell,
  // A process start: the first match, which then fails.
  first_match,
};

// Empty when the program starts (or is not found at all). `who` names what
// was confined ("a relayed command").
std::string kept_out_program_note(std::string_view program, std::string_view path_variable,
                                  const platform::Confinement& confinement, std::string_view who,
                                  PathSearch search);

// This process's PATH, which the programs it starts inherit.
std::string inherited_path();

// The same for a project's server started within `confinement`: its
// program found on the PATH it gets (its own definition's, else this
// process's).
std::string server_kept_out_note(const mcp::LocalMcpServerSpec& server,
                                 const platform::Confinement& confinement);

}  // namespace zembric::agent_reach
