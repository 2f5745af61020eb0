#pragma once
// Everything that runs because the donor's agent acted (a hook about its
// call, a server a project defines) runs inside the same bounds as the
// agent's own commands: the kernel confinement made from the delegation's
// rules. Such a program reads what the agent could have written (a
// Makefile, a package.json, a module beside a script), so no list of files
// could keep the agent's code out of it; the bounds keep whatever it runs
// away from what the person did not share. On top of the rules it may read
// and run the files its command names, and their folders, wherever they
// are: a hook script kept in ~/.claude/hooks still runs.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/mcp_probe.hpp"
#include "mcp/stdio_client.hpp"
#include "platform/confinement.hpp"
#include "protocol/context_bundle.hpp"
#include "user/allowlist_rules.hpp"
#include "user/command_file_guard.hpp"
#include "user/shell_confinement.hpp"

namespace zembric::user {

// Variables of the daemon's own service access that a program the agent can
// steer must not be able to print.
inline constexpr std::string_view kDaemonSecrets[] = {"ZEMBRIC_ACCESS_TOKEN",
                                                      "ZEMBRIC_ADMIN_SECRET"};

// The rules this machine's person gave a chat in `cwd`: its own folder (read
// and edit, unless it holds the home folder) and allowlist.json. Reads files.
std::vector<AllowlistRule> local_rules(const std::optional<std::string>& cwd);

// The existing files a hook's command line names, taken in `folder` (where
// it runs), each as spelled and as its links resolve. Reads the file system.
std::vector<std::filesystem::path> hook_command_files(const std::string& command_line,
                                                      const std::filesystem::path& folder);

// The same for a server started from `argv` in `folder`. A program without a
// '/' is found on PATH, which the confinement's system folders hold.
std::vector<std::filesystem::path> server_command_files(const std::vector<std::string>& argv,
                                                        const std::filesystem::path& folder);

// `rules` bounded as a relayed command is, plus reading and running each
// file of `named` and its folder. What stays out of reach whatever the rules
// (the product folder, home's hidden entries no rule names) stays out: a
// named file there is reached only when it lies in a hidden entry that is
// not the product folder, as a read rule naming it would reach it.
platform::Confinement command_confinement(const std::vector<AllowlistRule>& rules,
                                          const std::vector<std::filesystem::path>& named,
                                          const ShellPlaces& places);

// The bounds a project's server starts within: `rules` and the files its
// program and arguments name, in the folder it starts in (this process's
// own when its definition names none). None without Landlock on this
// kernel, as for the agent's own commands.
std::optional<platform::Confinement> server_confinement(const std::vector<AllowlistRule>& rules,
                                                        const mcp::LocalMcpServerSpec& server);

// The bounds of the project's own servers among those the bundle built in
// `cwd` names, for the probe that lists their tools: the rules the person
// gave a chat there (local_rules), and why a server whose program they keep
// out cannot start. Reads files.
context::ServerBounds probe_bounds(const std::filesystem::path& cwd,
                                   const protocol::ContextBundle& bundle,
                                   const context::McpServerDefinitions& definitions);

// A confined run of a short-lived command (a hook): its confinement, its
// own temporary folder, the variables it gets, and the command files of the
// edit folders taken before it starts. Without Landlock on this kernel there
// is no confinement, as for the agent's own commands.
class ConfinedRun {
 public:
  static ConfinedRun prepare(const std::vector<AllowlistRule>& rules,
                             const std::vector<std::filesystem::path>& named);

  const std::optional<platform::Confinement>& confinement() const { return confinement_; }
  // Set (a value) or removed (nothing) on top of this process's environment.
  const std::map<std::string, std::optional<std::string>>& environment() const {
    return environment_;
  }
  // After the command has ended: removes its temporary folder and puts back
  // each command file it changed.
  CommandFileSnapshot::Restored finish();

 private:
  std::optional<platform::Confinement> confinement_;
  std::map<std::string, std::optional<std::string>> environment_;
  std::optional<std::filesystem::path> temp_folder_;
  CommandFileSnapshot snapshot_;
};

}  // namespace zembric::user
