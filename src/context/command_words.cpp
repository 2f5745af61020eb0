#include "context/command_words.hpp"

#include <algorithm>
#include <utility>

#include "context/bundle_files.hpp"

namespace zembric::context {

namespace fs = std::filesystem;

namespace {

bool is_shell(const std::string& word) {
  const std::string name = fs::path(word).filename().string();
  return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh";
}

// "-c", or short options run together with it ("-ec", "-lc").
bool is_command_string_option(const std::string& word) {
  return word.size() >= 2 && word[0] == '-' && word[1] != '-' &&
         word.find('c') != std::string::npos;
}

std::vector<std::string> expanded(const std::vector<std::string>& words, const fs::path& project,
                                  int depth) {
  if (depth == 4) return words;
  std::vector<std::string> out;
  bool shell = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    out.push_back(words[i]);
    shell = shell || is_shell(words[i]);
    if (!shell || !is_command_string_option(words[i]) || i + 1 == words.size()) continue;
    const auto inner = expanded(shell_words(words[++i], project), project, depth + 1);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

// The word with a leading reference to home replaced by `home`.
std::string in_home(const std::string& word, const fs::path& home) {
  if (home.empty()) return word;
  for (const std::string_view prefix : {"~/", "$HOME/", "${HOME}/"}) {
    if (word.starts_with(prefix)) return path_text(home / word.substr(prefix.size()));
  }
  return word;
}

}  // namespace

std::vector<std::string> shell_words(std::string_view line, const fs::path& project) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool output_target = false;
  char quote = 0;
  const auto end_word = [&] {
    if (in_word) {
      if (!output_target) words.push_back(word);
      output_target = false;
      word.clear();
    }
    in_word = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (std::string_view(" \t\n;&|()<>`").find(c) != std::string_view::npos) {
      end_word();
      // ">&2" names a descriptor, not a file.
      if (c == '>') output_target = i + 1 >= line.size() || line[i + 1] != '&';
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  const std::string folder = path_text(project);
  for (auto& text : words) {
    for (const std::string_view name : {"${CLAUDE_PROJECT_DIR}", "$CLAUDE_PROJECT_DIR"}) {
      if (text.starts_with(name)) text = folder + text.substr(name.size());
    }
  }
  return words;
}

std::vector<std::string> with_command_strings(const std::vector<std::string>& words,
                                              const fs::path& project) {
  return expanded(words, project, 0);
}

std::vector<fs::path> existing_named_files(const std::vector<std::string>& words,
                                           const fs::path& folder, const fs::path& home) {
  std::vector<fs::path> out;
  const auto add = [&](fs::path path) {
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  for (const auto& given : words) {
    if (given.empty() || given.starts_with('-')) continue;
    const std::string word = in_home(given, home);
    if (word.find('=') != std::string::npos || word.find('$') != std::string::npos) continue;
    const fs::path spelled = (folder / word).lexically_normal();
    std::error_code error;
    if (!fs::is_regular_file(spelled, error)) continue;
    add(spelled);
    const auto resolved = fs::canonical(spelled, error);
    if (!error) add(resolved);
  }
  return out;
}

}  // namespace zembric::context
