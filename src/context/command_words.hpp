#pragma once
// The words a command runs, as a shell would split its line, and the files
// they name. A command is more than its text: the scripts it names are what
// actually runs, so trust covers their contents and the confinement a
// command runs under lets it read them. Both take their files from the same
// words, here, so that nothing counts for one and not for the other.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zembric::context {

// One word of a shell command line as the shell hands it on: quotes and
// escapes removed (in double quotes a backslash escapes only '$', '`', '"',
// a backslash and a line break), operators and redirections as separators.
struct ShellWord {
  std::string text;
  // It stands where the shell takes the program to run.
  bool program = false;
  // A redirection names it ("< in", "> out"): a file, never a program; one
  // the command writes when `output` (">", ">>", ">|", "&>"; not ">&2").
  bool redirected = false;
  bool output = false;
  // It begins with a '$' the shell expands ("$HOME/x", "\"${HOME}\"/x").
  bool leading_variable = false;
  // Besides that, the shell still makes something of it: another variable,
  // a command's output, an unquoted glob.
  bool expands = false;

  friend bool operator==(const ShellWord&, const ShellWord&) = default;
};

// The words of a command line, in order. The one reader of shell lines, so
// that what a command runs, what it names and what it writes are read
// alike wherever they are judged.
std::vector<ShellWord> shell_words(std::string_view line);

// A word of a command that may name a file, and that file as the command
// spells it: absolute and lexically normal, links left as they are written.
// A relative word is taken in the folder the command runs in; a leading
// "~/", "$HOME/" or "${HOME}/" in home (when one is given).
struct FileWord {
  std::string text;
  std::filesystem::path path;

  friend bool operator==(const FileWord&, const FileWord&) = default;
};

// The words of a hook's command line (run by a shell in `folder`, the
// project the variable Claude Code gives hooks names) that may name files,
// each file once: every word, and the words of each command string that a
// shell is given ("sh -c '...'"), but options, assignments, words a variable
// still stands in, and a program's name without a '/', which the shell finds
// on PATH, not in the folder.
std::vector<FileWord> hook_file_words(std::string_view line, const std::filesystem::path& folder,
                                      const std::filesystem::path& home);

// The same for a server started from `argv` in `folder`, `argv[0]` its
// program.
std::vector<FileWord> server_file_words(const std::vector<std::string>& argv,
                                        const std::filesystem::path& folder,
                                        const std::filesystem::path& home);

// Whether the word's file is one the command runs or loads: a regular file is
// there (links followed), or nothing is there yet and the word reads as a
// file's name (it holds a '/' or a '.'). A folder is none: a server given a
// folder to serve works in it, it does not run it. Reads the file system.
bool word_names_a_file(const FileWord& word);

// Whether `path` is `folder` or lies in it, by whole components, as both are
// spelled or as their links resolve.
bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace zembric::context
