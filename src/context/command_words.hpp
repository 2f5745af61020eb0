#pragma once
// The words a command runs, as a shell would split its line, and the files
// they name. A command is more than its text: the scripts it names are what
// actually runs, so trust covers their contents and the confinement a
// command runs under lets it read them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zembric::context {

// The words of a hook's command line as the shell would split them: quotes
// removed, operators and redirections as separators. The file an output
// redirection names (`>> log`) is left out: the command writes it rather
// than runs or loads it, so it is neither trusted nor read through it.
// `project` stands for the variable Claude Code gives hooks for the
// project folder.
std::vector<std::string> shell_words(std::string_view line, const std::filesystem::path& project);

// `words` with each command string that a shell is given ("sh -c '...'")
// followed by that string's own words, a few levels deep: the files they
// name are named as surely as an argument.
std::vector<std::string> with_command_strings(const std::vector<std::string>& words,
                                              const std::filesystem::path& project);

// The regular files that `words` name, wherever they are: relative ones
// taken in `folder`; a leading "~/", "$HOME/" or "${HOME}/" in `home` when
// one is given. Each once, as spelled (absolute, normalised) and, when a
// link leads elsewhere, as resolved too. Options and assignments name none.
std::vector<std::filesystem::path> existing_named_files(const std::vector<std::string>& words,
                                                        const std::filesystem::path& folder,
                                                        const std::filesystem::path& home);

}  // namespace zembric::context
