#pragma once
// What a hook or a server is admitted to the door as, and the rules this
// machine's person gives a chat.
//
// Everything that runs because the donor's agent acted (a hook about its
// call, a server a project defines) runs inside the bounds of the agent's
// own commands, the kernel confinement made from the delegation's rules,
// with the edit folders to read only (agent_run.hpp). Such a program reads
// what the agent could have written (a Makefile, a package.json, a module
// beside a script), so no list of files could keep the agent's code out of
// it; the bounds keep whatever it runs away from what the person did not
// share. On top of the rules it may read and run the files its command
// names, and their folders, as its definition spells them (rules/named_files.hpp):
// a hook script kept in ~/.claude/hooks still runs, and nothing the agent put
// in the edit folders leads it further.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_reach/agent_run.hpp"
#include "agent_reach/reach.hpp"
#include "agent_reach/rules/allowlist_rules.hpp"
#include "context/user_allowlist.hpp"
#include "mcp/stdio_client.hpp"
#include "platform/confinement.hpp"

namespace zembric::agent_reach {

// The rules this machine's person gave a chat in `cwd`: its own folder (read
// and edit, unless it holds the home folder) and `allowlist`.
std::vector<AllowlistRule> local_rules(const std::optional<std::string>& cwd,
                                       const context::UserAllowlist& allowlist);
// The same with allowlist.json as it is now. Reads files.
std::vector<AllowlistRule> local_rules(const std::optional<std::string>& cwd);
// The rules of the chat's folder `own_folder`, already found to be admitted
// (none when it is not), then those of `allowlist`.
std::vector<AllowlistRule> chat_rules(const std::optional<std::string>& own_folder,
                                      const context::UserAllowlist& allowlist);

// The files a hook's command line names, taken in `folder` (where it runs),
// as it spells them: the same words that count for a project's trust.
std::vector<std::filesystem::path> hook_command_files(const std::string& command_line,
                                                      const std::filesystem::path& folder);

// The same for a server started from `argv` in `folder`, with `env` (the
// paths its values name count as its words do). A program without a '/' is
// found on PATH, which the confinement's system folders hold.
std::vector<std::filesystem::path> server_command_files(
    const std::vector<std::string>& argv, const std::filesystem::path& folder,
    const std::map<std::string, std::string>& env = {});

// What the door runs the server `server` (a project's when `project`) as:
// the files its program and arguments name, taken in the folder it starts
// in (this process's own when its definition names none), and its program
// found on the PATH it gets (its own definition's, else this process's).
// Blocking.
RunAdmission server_admission(const mcp::LocalMcpServerSpec& server, bool project);

// What a server's admission came to: it starts, placed, as the kind of run
// `run` says; or it does not, and `refused` says why.
struct AdmittedServer {
  std::optional<std::string> refused;
  // What the person hears of the refusal, when they do: only they can move
  // what it runs. Empty: nothing.
  std::string person_refusal;
  mcp::LocalMcpServerSpec server;
  // A project's command (context::is_project_server), or a person's own
  // whose definition reaches a folder an agent could write in an earlier
  // chat (agent_folders.hpp): it starts within the bounds of the agent's
  // own commands.
  bool project = false;
  // What the person hears though it starts: why it runs as a project's.
  std::string person_note;
  RunAdmission run;
};

// The one admission of a server that a run the agent caused starts (a
// delegation's call, the probe of a bundle's tools), judged in its turn of
// the edit folders as the files of `folder` (the chat's) define it now:
// `wanted` (as the call or the bundle knows it) starts only while those
// files define it so, and not while its project's list is untrusted; it is
// placed as the rules of `reach` place it; a person's own that would run
// what the agent may write does not start (own_server_refusal, the chat's
// folder `chat_folder`), and one that would run what an agent could write
// in an earlier chat runs as a project's, or, where the kernel cannot
// confine it, does not start; nor does any while the store of those folders
// cannot be read. Blocking.
AdmittedServer admit_server(const AgentReach& reach, const std::filesystem::path& folder,
                            const std::optional<std::filesystem::path>& chat_folder,
                            const mcp::LocalMcpServerSpec& wanted);

// What the door runs a hook (a project's when `project`) whose command line
// is `command`, run in `folder`, as: the files it names and those it sends
// its output to. Blocking.
RunAdmission hook_admission(const std::string& command, const std::filesystem::path& folder,
                            bool project);

}  // namespace zembric::agent_reach
