#include "agent_reach/allowlist_rules.hpp"

#include <string>

#include "agent_reach/kept_out.hpp"

namespace zembric::agent_reach {
namespace {

namespace fs = std::filesystem;

// The characters the shell itself splits words on (line breaks are
// operators here).
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// `$` expands parameters and arithmetic as well as commands: "echo $SECRET"
// prints what no leading word names.
bool holds_shell_operator(std::string_view command) {
  return command.find_first_of(kShellOperatorCharacters) != std::string_view::npos;
}

// The words as the shell hands them to the program, quotes and escapes
// removed: "git '-c' x" passes -c. Only called on commands without shell
// operators, so quoting is all there is to undo.
std::vector<std::string> shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word.push_back(c);
      }
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
        word.push_back(text[++i]);
      } else {
        word.push_back(c);
      }
    } else if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\' && i + 1 < text.size()) {
        word.push_back(text[++i]);
      } else if (c != '\\') {
        word.push_back(c);
      }
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// git's own options that make it take configuration, a repository or its
// helper programs from elsewhere: "git -c alias.x='!cmd' x" and
// "git -c core.fsmonitor=cmd status" run a command with no shell operator.
bool git_option_runs_more(std::string_view option) {
  for (const std::string_view refused :
       {"-c", "-C", "--config-env", "--exec-path", "--git-dir", "--work-tree"}) {
    if (option == refused) return true;
    if (refused.starts_with("--") && option.starts_with(refused) &&
        option.substr(refused.size()).starts_with('=')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string_view> blank_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const auto start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Models add "2>&1" to commands out of habit. Where the shell reads it as a
// redirection it only joins the two streams; inside quotes it is a literal
// argument. Either way it runs nothing and writes nothing, and what the
// rest says is judged as it stands (git's options included: "git 2>&1 -c
// x" passes -c).
std::string judged_command(std::string_view command) {
  std::string judged;
  std::size_t i = 0;
  while (i < command.size()) {
    const auto start = i;
    while (i < command.size() && is_blank(command[i])) ++i;
    judged.append(command.substr(start, i - start));
    const auto word_start = i;
    while (i < command.size() && !is_blank(command[i])) ++i;
    const auto word = command.substr(word_start, i - word_start);
    judged.append(word == "2>&1" ? std::string_view(" ") : word);
  }
  return judged;
}

// git's options stand before its subcommand; a few take the next word as
// their value.
std::optional<std::string> git_option_taking_more(std::string_view command) {
  const auto words = shell_words(command);
  if (words.empty() || !(words.front() == "git" || words.front().ends_with("/git"))) return {};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto& option = words[i];
    if (!option.starts_with('-')) return {};
    if (git_option_runs_more(option)) return option;
    if (option == "--namespace" || option == "--super-prefix" || option == "--shallow-file" ||
        option == "--attr-source") {
      ++i;
    }
  }
  return {};
}

std::optional<AdmittedPath> admitting_folder(const std::vector<AllowlistRule>& rules,
                                             std::string_view rule_type, std::string_view path) {
  if (path.empty()) return std::nullopt;
  return first_admitting(rule_folders(rules, ReachPlaces{}), rule_type,
                         spell_path(fs::path(std::string(path))));
}

bool shell_rule_admits(std::string_view rule, std::string_view command) {
  if (rule == "*") return true;
  const auto rule_words = blank_words(rule);
  if (rule_words.empty()) return false;
  const auto judged = judged_command(command);
  if (holds_shell_operator(judged) || holds_shell_operator(rule)) return false;
  const auto command_words = blank_words(judged);
  if (command_words.size() < rule_words.size()) return false;
  for (std::size_t i = 0; i < rule_words.size(); ++i) {
    if (rule_words[i] != command_words[i]) return false;
  }
  return !git_option_taking_more(judged);
}

bool allowlist_allows(const std::vector<AllowlistRule>& rules, std::string_view rule_type,
                      std::string_view value) {
  if (rule_type == kBashPatternRule) {
    for (const auto& rule : rules) {
      if (rule.rule_type == kBashPatternRule && shell_rule_admits(rule.rule_value, value)) {
        return true;
      }
    }
    return false;
  }
  return admitting_folder(rules, rule_type, value).has_value();
}

}  // namespace zembric::agent_reach
