#pragma once
// Everything that runs because the donor's agent acted (a hook about its
// call, a server a project defines) runs inside the same bounds as the
// agent's own commands: the kernel confinement made from the delegation's
// rules. Such a program reads what the agent could have written (a
// Makefile, a package.json, a module beside a script), so no list of files
// could keep the agent's code out of it; the bounds keep whatever it runs
// away from what the person did not share. On top of the rules it may read
// and run the files its command names, and their folders, as its definition
// spells them (named_files.hpp): a hook script kept in ~/.claude/hooks still
// runs, and nothing the agent put in the edit folders leads it further.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_reach/allowlist_rules.hpp"
#include "agent_reach/command_file_guard.hpp"
#include "agent_reach/reach.hpp"
#include "agent_reach/shell_confinement.hpp"
#include "context/mcp_probe.hpp"
#include "mcp/stdio_client.hpp"
#include "platform/confinement.hpp"
#include "protocol/context_bundle.hpp"

namespace zembric::agent_reach {

// The rules this machine's person gave a chat in `cwd`: its own folder (read
// and edit, unless it holds the home folder) and allowlist.json. Reads files.
std::vector<AllowlistRule> local_rules(const std::optional<std::string>& cwd);

// The files a hook's command line names, taken in `folder` (where it runs),
// as it spells them: the same words that count for a project's trust.
std::vector<std::filesystem::path> hook_command_files(const std::string& command_line,
                                                      const std::filesystem::path& folder);

// The same for a server started from `argv` in `folder`. A program without a
// '/' is found on PATH, which the confinement's system folders hold.
std::vector<std::filesystem::path> server_command_files(const std::vector<std::string>& argv,
                                                        const std::filesystem::path& folder);

// The bounds a project's server starts within: `rules` and the files its
// program and arguments name, in the folder it starts in (this process's
// own when its definition names none). None without Landlock on this
// kernel, as for the agent's own commands.
std::optional<platform::Confinement> server_confinement(const std::vector<AllowlistRule>& rules,
                                                        const mcp::LocalMcpServerSpec& server);

// The bounds of the servers the bundle built in `cwd` names, for the probe
// that lists their tools, under the rules the person gave a chat there
// (local_rules): where the person's own servers start (own_server_folder);
// the confinement of the project's own, and why one whose program the
// rules keep out cannot start. Reads files.
context::ServerBounds probe_bounds(const std::filesystem::path& cwd,
                                   const protocol::ContextBundle& bundle,
                                   const context::McpServerDefinitions& definitions);

// A confined run of a relayed command, or of a hook run because the agent
// acted: its confinement, its own temporary folder (the only one outside the
// edit folders it may write), the variables it gets (agent_environment), and
// the command files of the edit folders kept by the guard before it starts. Without Landlock
// on this kernel there is no confinement and no temporary folder of its own:
// the word rules are all that bounds the command, as the person was told
// when granting it.
class ConfinedRun {
 public:
  // Blocking.
  static ConfinedRun prepare(const AgentReach& reach,
                             const std::vector<std::filesystem::path>& named = {});

  const std::optional<platform::Confinement>& confinement() const { return confinement_; }
  // Set (a value) or removed (nothing) on top of this process's environment.
  const std::map<std::string, std::optional<std::string>>& environment() const {
    return environment_;
  }
  // Blocking. After the command has ended: removes its temporary folder and
  // puts back each command file it changed.
  CommandFileSnapshot::Restored finish();

 private:
  std::optional<platform::Confinement> confinement_;
  std::map<std::string, std::optional<std::string>> environment_;
  std::optional<std::filesystem::path> temp_folder_;
  CommandFileSnapshot snapshot_;
};

// git stops at a global configuration file it may not read, and home's
// ~/.gitconfig is out of reach: a confined command's git is given a file of
// its own instead (GIT_CONFIG_GLOBAL), holding only the user's name and
// address from the user's global configuration, so that a commit still says
// who made it.
std::string git_identity_config(const std::filesystem::path& home);

}  // namespace zembric::agent_reach
