#pragma once
// The commands that a project's own files would have this machine run: the
// stdio MCP servers of its .mcp.json, .cursor/mcp.json and .vscode/mcp.json
// (the tool probe starts them) and the hooks of its .claude/settings.json
// and .claude/settings.local.json (a donor's agent can have them run). A
// cloned repository, or a file that someone else wrote into the project,
// defines them; none of them runs until the user has trusted the project's
// exact list (project_trust.hpp). Files in the home folder are the user's
// own, and so are their servers, but for those that run from the project
// (they start in it, as one filed for the project in ~/.claude.json does, or
// name a file of it): what the agent writes there would run in them, so they
// are listed with the project's.
//
// What a command runs is more than its text: the scripts of the project that
// it names (its program, its arguments, the words of a `sh -c` string) are
// part of what is trusted, by their contents, so a rewritten script is a
// changed list. What such a script loads besides (a module beside it, a
// Makefile, a package's files) is not: it changes in ordinary work, and the
// command runs within the bounds of the agent's own commands whenever the
// agent can have it run, so nothing the agent wrote there reaches further.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "context/mcp_discovery.hpp"
#include "json/record.hpp"

namespace zembric::context {

// A file of the project that a command names. Kept also while nothing is
// there: a script put there later is a change too.
struct NamedFile {
  std::string path;  // links resolved
  // Lower-case hex SHA-256 of its contents; none when no regular file can be
  // read there.
  std::optional<std::string> sha256;

  friend bool operator==(const NamedFile&, const NamedFile&) = default;
};

constexpr auto describe_record(std::type_identity<NamedFile>) {
  using T = NamedFile;
  return json::record<T>("NamedFile", json::field("path", &T::path),
                         json::field("sha256", &T::sha256));
}

struct ProjectCommand {
  std::string kind;                    // "mcp_server" or "hook"
  std::string source;                  // the file that defines it
  std::string name;                    // the server's name, or the hook's event
  std::optional<std::string> matcher;  // a hook's
  // A server's program (when its definition gives one as text); a hook's
  // command line.
  std::optional<std::string> command;
  std::vector<std::string> args;  // a server's text arguments
  // A server's whole definition: its environment, working folder and
  // whatever else it holds are part of what is trusted, so any change to it
  // asks again. Null for a hook.
  nlohmann::json definition;
  // The project's files it names, in the order named.
  std::vector<NamedFile> files = {};
  // A person's own server, listed because its definition reaches this
  // folder, the one the agent edits; none for a project's own file's.
  std::optional<std::string> reaches = std::nullopt;

  friend bool operator==(const ProjectCommand&, const ProjectCommand&) = default;
};

constexpr auto describe_record(std::type_identity<ProjectCommand>) {
  using T = ProjectCommand;
  return json::record<T>(
      "ProjectCommand", json::field("kind", &T::kind), json::field("source", &T::source),
      json::field("name", &T::name), json::field("matcher", &T::matcher).skip_if_none(),
      json::field("command", &T::command).skip_if_none(), json::field("args", &T::args),
      json::field("definition", &T::definition), json::field("files", &T::files).skip_if_empty(),
      json::field("reaches", &T::reaches).skip_if_none());
}

// The stdio servers of the project's files and the person's servers that run
// from the project (is_project_server), file by file in merge order and by
// name within a file, then the project's hooks in settings order; each with the
// files of its project that it names, read now. A server's relative names
// are taken in the folder it starts in, a hook's in its project folder.
std::vector<ProjectCommand> project_commands(const std::vector<McpConfigFile>& mcp_files,
                                             const SettingsHooks& hooks);

// The same, read from the files that a bundle build at `cwd` reads.
std::vector<ProjectCommand> find_project_commands(const std::filesystem::path& cwd,
                                                  const std::optional<std::filesystem::path>& home);

// Whether `path` (as a write reaches it: absolute, links of its existing part
// resolved) is a file that a command of a project's own files names: of the
// projects found from each of `folders`, or of the one the file lies in.
bool names_project_command_file(const std::filesystem::path& path,
                                const std::vector<std::filesystem::path>& folders);

// The files, there now, that the commands of the projects found from each of
// `folders` name, links resolved: what a command the agent runs must leave
// as the person trusted it.
std::vector<std::filesystem::path> project_command_files(
    const std::vector<std::filesystem::path>& folders);

// The folder whose settings or MCP file `file` is: where its hooks run and
// its servers start unless their definition says otherwise.
std::filesystem::path project_folder_of(const std::filesystem::path& file);

// Lower-case hex SHA-256 of the list's compact JSON text: what a trust names.
std::string project_commands_digest(const std::vector<ProjectCommand>& commands);

// For the console: per command one line saying what and where, and one line
// with the command and its arguments (plus the names of a server's
// environment variables and its working folder when it sets them). Control
// characters are shown escaped, so a definition cannot hide a part of itself.
std::string describe_project_commands(const std::vector<ProjectCommand>& commands);

// The text with every control and hiding code point written as an escape.
std::string visible_text(std::string_view raw);

// One short label per command ("MCP server \"x\" in /p/.mcp.json"), joined
// by "; ", for log lines; command texts are not included.
std::string project_command_labels(const std::vector<ProjectCommand>& commands);

}  // namespace zembric::context
