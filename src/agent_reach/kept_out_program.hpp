#pragma once
// Why a confined program could not start when what its name finds on PATH
// lies where its bounds keep it out (a pyenv shim in home's hidden
// ~/.pyenv, say). The kernel says no more than "Permission denied", so a
// relayed command and a project's MCP server answer this instead, with the
// read rule that lets the program run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_reach/shell_confinement.hpp"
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

// What the person is told of `program` (as a command names it) when `found`
// says confined commands cannot run the one their PATH finds: where it is
// (inside which of home's hidden folders), what runs instead or that it
// cannot start, and the read rule that lets theirs run, with the folders in
// `home` typed as "~/...". Empty when it runs as found.
std::string person_program_note(std::string_view program, const ProgramOnPath& found,
                                const std::filesystem::path& home);

// `path` as the person would type it: "~/..." inside `home`.
std::string typed_path(const std::filesystem::path& path, const std::filesystem::path& home);

// The program a command line starts with: its first word after any variable
// assignments, when it is a plain word.
std::optional<std::string> program_word(std::string_view command);

// This process's PATH, which the programs it starts inherit.
std::string inherited_path();

}  // namespace zembric::agent_reach
