#include "context/command_words.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "context/bundle_files.hpp"
#include "platform/resolved_path.hpp"

namespace zembric::context {

namespace fs = std::filesystem;

namespace {

// A word, and whether it stands where a shell takes the program to run.
struct CommandWord {
  std::string text;
  bool program = false;
};

bool is_shell(const std::string& word) {
  const std::string name = fs::path(word).filename().string();
  return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh";
}

// "-c", or short options run together with it ("-ec", "-lc").
bool is_command_string_option(const std::string& word) {
  return word.size() >= 2 && word[0] == '-' && word[1] != '-' &&
         word.find('c') != std::string::npos;
}

// NAME=value before a command's program.
bool is_assignment(std::string_view word) {
  const auto equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(equals), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Words after which the next one is still a program: the shell's own
// keywords, and the commands that run the program their arguments name.
bool program_follows(std::string_view word) {
  static constexpr std::string_view kWords[] = {"!",    "{",       "if",      "then",  "else",
                                                "elif", "do",      "while",   "until", "time",
                                                "exec", "command", "builtin", "env",   "nohup"};
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

// Which words of one command are programs, word by word.
class ProgramPlaces {
 public:
  bool next(std::string_view word) {
    if (!at_program_) return false;
    if (is_assignment(word) || (after_runner_ && word.starts_with('-'))) return false;
    after_runner_ = program_follows(word);
    at_program_ = after_runner_;
    return true;
  }
  void command_ends() {
    at_program_ = true;
    after_runner_ = false;
  }

 private:
  bool at_program_ = true;
  bool after_runner_ = false;
};

// The words of a hook's command line that it runs or loads. The file an
// output redirection names (`>> log`) is left out: the command writes it
// rather than runs or loads it, so it is neither trusted nor read through
// it. `project` stands for the variable Claude Code gives hooks.
std::vector<CommandWord> command_words(std::string_view line, const fs::path& project) {
  std::vector<CommandWord> words;
  const std::string folder = path_text(project);
  for (auto& word : shell_words(line)) {
    if (word.output) continue;
    for (const std::string_view name : {"${CLAUDE_PROJECT_DIR}", "$CLAUDE_PROJECT_DIR"}) {
      if (word.text.starts_with(name)) word.text = folder + word.text.substr(name.size());
    }
    words.push_back({std::move(word.text), word.program});
  }
  return words;
}

// `words` with each command string that a shell is given ("sh -c '...'")
// followed by that string's own words, a few levels deep: the files they
// name are named as surely as an argument.
std::vector<CommandWord> with_command_strings(const std::vector<CommandWord>& words,
                                              const fs::path& project, int depth = 0) {
  if (depth == 4) return words;
  std::vector<CommandWord> out;
  bool shell = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    out.push_back(words[i]);
    shell = shell || is_shell(words[i].text);
    if (!shell || !is_command_string_option(words[i].text) || i + 1 == words.size()) continue;
    const auto inner =
        with_command_strings(command_words(words[++i].text, project), project, depth + 1);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

// The file a word names, as spelled; empty when it names none.
fs::path spelled_file(const CommandWord& word, const fs::path& folder, const fs::path& home) {
  const std::string& text = word.text;
  if (text.empty() || text.starts_with('-')) return {};
  // A program's bare name is looked up on PATH.
  if (word.program && text.find('/') == std::string::npos) return {};
  fs::path path;
  for (const std::string_view prefix : {"~/", "$HOME/", "${HOME}/"}) {
    if (!home.empty() && text.starts_with(prefix)) {
      const auto rest = std::string_view(text).substr(prefix.size());
      path = home / rest.substr(std::min(rest.find_first_not_of('/'), rest.size()));
    }
  }
  if (path.empty()) {
    if (text.find('=') != std::string::npos || text.find('$') != std::string::npos) return {};
    path = folder / text;
  } else if (path.string().find('$') != std::string::npos) {
    return {};
  }
  std::error_code error;
  const auto absolute = fs::absolute(path, error);
  return (error ? path : absolute).lexically_normal();
}

std::vector<FileWord> file_words(const std::vector<CommandWord>& words, const fs::path& folder,
                                 const fs::path& home) {
  std::vector<FileWord> out;
  for (const auto& word : words) {
    auto path = spelled_file(word, folder, home);
    if (path.empty()) continue;
    if (std::none_of(out.begin(), out.end(),
                     [&](const FileWord& seen) { return seen.path == path; })) {
      out.push_back({word.text, std::move(path)});
    }
  }
  return out;
}

}  // namespace

std::vector<ShellWord> shell_words(std::string_view line) {
  std::vector<ShellWord> words;
  ProgramPlaces places;
  ShellWord word;
  bool in_word = false;
  bool redirected = false;
  bool output = false;
  char quote = 0;
  bool backquoted = false;
  const auto end_word = [&] {
    if (!in_word) return;
    word.redirected = std::exchange(redirected, false);
    word.output = std::exchange(output, false);
    word.program = !word.redirected && places.next(word.text);
    words.push_back(std::exchange(word, {}));
    in_word = false;
  };
  const auto end_command = [&] {
    end_word();
    redirected = false;
    output = false;
    places.command_ends();
  };
  // A '$' or '`' the shell expands, where it stands.
  const auto expansion = [&](char c) {
    if (c == '$' && word.text.empty()) {
      word.leading_variable = true;
    } else {
      word.expands = true;
    }
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool has_next = i + 1 < line.size();
    const char next = has_next ? line[i + 1] : '\0';
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word.text += c;
      }
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && has_next &&
                 std::string_view("$`\"\\\n").find(next) != std::string_view::npos) {
        if (line[++i] != '\n') word.text += next;
      } else {
        if (c == '$' || c == '`') expansion(c);
        word.text += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && has_next) {
      // A backslash before a line break joins the lines.
      if (line[++i] != '\n') {
        word.text += next;
        in_word = true;
      }
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == '<' || c == '>') {
      end_word();
      redirected = true;
      if (c == '>' && next == '|') ++i;
      output = c == '>' && next != '&';
    } else if (c == '&' && i > 0 && (line[i - 1] == '<' || line[i - 1] == '>')) {
      // ">&2": a descriptor, not the end of a command.
    } else if (c == '`') {
      // The word a command's output begins in is the shell's to make.
      if (in_word && !backquoted) word.expands = true;
      backquoted = !backquoted;
      end_command();
    } else if (std::string_view(";&|()\n").find(c) != std::string_view::npos) {
      end_command();
    } else {
      if (c == '$') {
        expansion(c);
      } else if (std::string_view("*?[{").find(c) != std::string_view::npos &&
                 !(c == '{' && word.leading_variable && word.text == "$")) {
        word.expands = true;
      }
      word.text += c;
      in_word = true;
    }
  }
  end_word();
  return words;
}

std::vector<FileWord> hook_file_words(std::string_view line, const fs::path& folder,
                                      const fs::path& home) {
  return file_words(with_command_strings(command_words(line, folder), folder), folder, home);
}

std::vector<FileWord> server_file_words(const std::vector<std::string>& argv,
                                        const fs::path& folder, const fs::path& home) {
  std::vector<CommandWord> words;
  ProgramPlaces places;
  for (const auto& text : argv) words.push_back({text, places.next(text)});
  return file_words(with_command_strings(words, folder), folder, home);
}

namespace {

// Whole components: "/p" holds "/p/x", not "/p2".
bool holds_as_spelled(const fs::path& folder, const fs::path& path) {
  auto inner = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != part) return false;
    ++inner;
  }
  return true;
}

fs::path with_links_resolved(const fs::path& path) {
  std::error_code error;
  auto out = platform::weakly_canonical(path, error);
  return error ? path.lexically_normal() : out;
}

}  // namespace

bool word_names_a_file(const FileWord& word) {
  std::error_code error;
  const auto status = fs::status(with_links_resolved(word.path), error);
  if (!error && fs::exists(status)) return fs::is_regular_file(status);
  return word.text.find_first_of("/.") != std::string::npos;
}

bool lies_within(const fs::path& folder, const fs::path& path) {
  return holds_as_spelled(folder.lexically_normal(), path.lexically_normal()) ||
         holds_as_spelled(with_links_resolved(folder), with_links_resolved(path));
}

}  // namespace zembric::context
