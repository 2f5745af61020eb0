#include "user/allowlist_rules.hpp"

#include <system_error>

namespace zembric::user {
namespace {

namespace fs = std::filesystem;

// The characters the shell itself splits words on (line breaks are
// operators here).
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::vector<std::string_view> words_of(std::string_view text) {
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

// `$` expands parameters and arithmetic as well as commands: "echo $SECRET"
// prints what no leading word names.
bool holds_shell_operator(std::string_view command) {
  return command.find_first_of(";&|`$<>\n\r") != std::string_view::npos;
}

// Whole components: "/p/app" holds "/p/app" and "/p/app/x", not "/p/app2".
bool folder_holds(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    // A trailing separator leaves an empty last component.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

}  // namespace

fs::path resolve_existing_part(const fs::path& path) {
  std::error_code error;
  auto absolute = fs::absolute(path, error);
  if (error) absolute = path;
  absolute = absolute.lexically_normal();
  // weakly_canonical resolves the longest existing leading part with
  // realpath and appends the rest, which is already normal.
  auto resolved = fs::weakly_canonical(absolute, error);
  if (error) return absolute;
  return resolved;
}

std::optional<AdmittedPath> admitting_folder(const std::vector<AllowlistRule>& rules,
                                             std::string_view rule_type, std::string_view path) {
  if (rule_type != kReadPathRule && rule_type != kEditPathRule) return std::nullopt;
  if (path.empty()) return std::nullopt;
  std::optional<fs::path> target;
  for (const auto& rule : rules) {
    if (rule.rule_type != rule_type || rule.rule_value.empty()) continue;
    if (!target) target = resolve_existing_part(fs::path(std::string(path)));
    const auto root = resolve_existing_part(fs::path(rule.rule_value));
    if (folder_holds(root, *target)) return AdmittedPath{root, *target};
  }
  return std::nullopt;
}

bool shell_rule_admits(std::string_view rule, std::string_view command) {
  if (rule == "*") return true;
  const auto rule_words = words_of(rule);
  if (rule_words.empty()) return false;
  if (holds_shell_operator(command) || holds_shell_operator(rule)) return false;
  const auto command_words = words_of(command);
  if (command_words.size() < rule_words.size()) return false;
  for (std::size_t i = 0; i < rule_words.size(); ++i) {
    if (rule_words[i] != command_words[i]) return false;
  }
  return true;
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

}  // namespace zembric::user
