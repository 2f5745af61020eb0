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
