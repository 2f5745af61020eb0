#pragma once
// The hooks and stdio MCP servers this machine defines for a project right
// now, read afresh from the user's files right before one of them runs. A
// donor keeps the catalog it was sent, the delegation keeps the definitions
// that travelled, and the hook registry keeps every command it ever saw;
// none of them knows that the user has since removed a command, or that a
// trusted project's command (or a file it would load) has changed since it
// was trusted. Only what is found here again may run.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/mcp_discovery.hpp"
#include "mcp/stdio_client.hpp"

namespace zembric::context {

struct CurrentCommands {
  // The runnable hooks by id, each with the folder it runs in: a project's
  // own hook in its project, a user's hook in the folder it was asked from.
  std::map<std::string, std::filesystem::path> hooks;
  // The settings file that defines each runnable hook, which names it to the
  // person beside its command.
  std::map<std::string, std::filesystem::path> hook_files;
  // The stdio servers as a bundle build would start them.
  std::vector<mcp::LocalMcpServerSpec> servers;
  // The project's own hook ids and server names, left out because their
  // list is not (or no longer) trusted.
  std::set<std::string> untrusted_hooks;
  std::set<std::string> untrusted_servers;
  // The runnable hooks a project's own settings define.
  std::set<std::string> project_hooks;
  // The servers that are the project's commands (a project's own file's,
  // or the person's that run from the project), trusted or not: they start
  // within the bounds of the agent's commands, as its hooks run.
  std::set<std::string> project_servers;
};

// What a bundle build of the project at `cwd` would find: the user's, and
// the project's own while their list (with the files they would load) is
// trusted. Never fails: an unreadable file finds nothing.
CurrentCommands current_commands(const std::filesystem::path& cwd);

// The names of the stdio servers among `files` whose definition that starts
// (as a bundle build ranks them, trusted or not) is one of the project's
// commands: a project's own file's, or the person's that runs from the
// project (is_project_server).
std::set<std::string> project_server_names(const std::vector<McpConfigFile>& files);

// Said to the agent, and shown in the chat, about a command left out.
std::string changed_since_trusted(std::string_view what);

}  // namespace zembric::context
