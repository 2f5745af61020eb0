#pragma once
// Which projects' commands the user trusted, in `project-trust.json` in the
// product folder: per project key (as in context-prefs.json) the digest of
// the exact command list that the user was shown and accepted. A list that
// differs in anything (a new hook, another argument, a server's environment)
// has another digest and is not trusted until the user is asked again.
//
// Reading never fails: a missing or unusable file trusts nothing. Writes go
// through the state-file helper (whole file replaced under its lock, 0600).

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/project_commands.hpp"
#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "util/time.hpp"

namespace zembric::context {

struct TrustedCommands {
  std::string commands_digest;  // project_commands_digest of the accepted list
  util::Timestamp trusted_at;
  // The accepted list as written, so that a changed one can say what
  // changed; null in a file written before it was kept.
  nlohmann::json commands = nullptr;

  friend bool operator==(const TrustedCommands&, const TrustedCommands&) = default;
};

constexpr auto describe_record(std::type_identity<TrustedCommands>) {
  using T = TrustedCommands;
  return json::record<T>("TrustedCommands", json::field("commands_digest", &T::commands_digest),
                         json::field("trusted_at", &T::trusted_at),
                         json::field("commands", &T::commands).defaulted());
}

struct ProjectTrust {
  std::string version = "1.0";
  std::map<std::string, TrustedCommands> projects;  // by project key

  friend bool operator==(const ProjectTrust&, const ProjectTrust&) = default;
};

constexpr auto describe_record(std::type_identity<ProjectTrust>) {
  using T = ProjectTrust;
  return json::record<T>("ProjectTrust", json::field("version", &T::version).defaulted(),
                         json::field("projects", &T::projects).defaulted());
}

// "project-trust.json" in the product folder (created when missing).
std::filesystem::path project_trust_path();

ProjectTrust load_project_trust();

bool trusts_project_commands(const ProjectTrust& trust, std::string_view project_key,
                             std::string_view digest);

// Records `digest` as the project's trusted list, replacing an earlier one,
// with the list itself (`commands`, as written) kept beside it. Returns the
// path written; errors carry "writing project-trust to {}".
std::filesystem::path save_project_trust(std::string_view project_key, std::string_view digest,
                                         nlohmann::json commands = nullptr);

// What asking the user about a project takes: its key, the commands its
// files define now, their digest, and whether that list is trusted (an
// empty list always is).
struct ProjectCommandCheck {
  std::string project_key;
  std::vector<ProjectCommand> commands;
  std::string digest;
  bool trusted = true;
  // For a list not trusted: per command why (trust_changes).
  std::vector<std::string> changes = {};
};

// The list as save_project_trust keeps it.
nlohmann::json written_commands(const std::vector<ProjectCommand>& commands);

// Reads the project's files from `cwd` and the trust file; the home folder is
// resolved as a bundle build resolves it.
ProjectCommandCheck check_project_commands(const std::filesystem::path& cwd);

// Asked after the list of describe_project_commands.
inline constexpr std::string_view kProjectTrustIntro =
    "This project's own files define commands that would run on this machine:";
// What the trust question opens with: kProjectTrustIntro for the project's
// own files' commands; for the person's own servers that reach the folder
// the agent edits (ProjectCommand::reaches), that their own settings define
// them and why they are asked about.
std::string project_trust_intro(const std::vector<ProjectCommand>& commands);
inline constexpr std::string_view kProjectTrustQuestion =
    "Trust these commands and let them run? [y/N]: ";

// "y" or "yes" in any case; anything else, and no answer, keeps them out.
bool is_trust_answer(const std::optional<std::string>& answer);

// What the project's own files define that stays out until it is trusted,
// and how to trust it: "1 MCP server and 1 hook of this project are left out
// until you trust them: `zembric context configure`", then a line per
// command saying why. Empty when nothing is left out.
std::string left_out_until_trusted(const ProjectCommandCheck& check);

// "Changed since you trusted them:" and a line per change, for the trust
// question; empty when the project's commands were never trusted.
std::string changed_since_trusted_lines(const ProjectCommandCheck& check);

// How to trust them later, for messages and log lines.
std::string project_trust_hint(const std::filesystem::path& cwd);

}  // namespace zembric::context
