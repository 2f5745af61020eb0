#include "agent_reach/rules/kept_out.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/paths.hpp"
#include "platform/profile_folder.hpp"
#include "util/utf8.hpp"

namespace zembric::agent_reach {
namespace {

namespace fs = std::filesystem;

// `name` against a pattern with at most one '*'.
bool name_fits(std::string_view pattern, std::string_view name) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  const auto head = pattern.substr(0, star);
  const auto tail = pattern.substr(star + 1);
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

bool in_name_list(std::string_view name, const auto& list) {
  return std::any_of(std::begin(list), std::end(list),
                     [&](std::string_view listed) { return listed == name; });
}

// `folder` as written and resolved, or nothing when it cannot be found.
template <class Find>
platform::SpelledPath place_or_none(Find&& find) {
  try {
    return platform::spell_path(find());
  } catch (...) {
    // Without a home folder there is neither its hidden entries nor a
    // product folder to reach.
    return {};
  }
}

fs::path hidden_entry_below(const fs::path& home, const fs::path& path) {
  if (home.empty()) return {};
  const auto entry = platform::entry_below(home, path);
  if (entry.empty() || !entry.string().starts_with('.')) return {};
  return home / entry;
}

}  // namespace

bool is_command_file_name(std::string_view folder, std::string_view name) {
  const auto lower_folder = util::ascii_lower(folder);
  const auto lower_name = util::ascii_lower(name);
  return std::any_of(std::begin(kCommandFileNames), std::end(kCommandFileNames),
                     [&](const CommandFileName& listed) {
                       return (listed.folder.empty() || listed.folder == lower_folder) &&
                              name_fits(listed.name, lower_name);
                     });
}

KeptOut kept_out_by_name(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path) {
    if (!part.empty() && part != "/") names.push_back(util::ascii_lower(part.string()));
  }
  for (const auto& name : names) {
    if (in_name_list(name, kVersionControlFolders)) return KeptOut::version_control;
    if (in_name_list(name, kHookFolders)) return KeptOut::hooks_folder;
  }
  if (!names.empty()) {
    const std::string folder = names.size() >= 2 ? names[names.size() - 2] : std::string();
    if (is_command_file_name(folder, names.back())) return KeptOut::command_file;
  }
  return KeptOut::none;
}

ReachPlaces ReachPlaces::of_this_machine() {
  return {place_or_none([] { return platform::profile_folder(); }),
          place_or_none([] { return core::resolve_config_dir(); })};
}

bool ReachPlaces::in_product_folder(const platform::SpelledPath& path) const {
  if (product_folder.empty() || path.empty()) return false;
  for (const auto* folder : {&product_folder.written, &product_folder.resolved}) {
    for (const auto* form : {&path.written, &path.resolved}) {
      if (platform::folder_holds(*folder, *form, /*fold_case=*/true)) return true;
    }
  }
  return false;
}

fs::path ReachPlaces::hidden_entry_of(const platform::SpelledPath& path) const {
  for (const auto* form : {&path.written, &path.resolved}) {
    for (const auto* folder : {&home.written, &home.resolved}) {
      if (auto entry = hidden_entry_below(*folder, *form); !entry.empty()) return entry;
    }
  }
  return {};
}

std::optional<RuleFolder> rule_folder(const AllowlistRule& rule, const ReachPlaces& places) {
  if (rule.rule_value.empty()) return std::nullopt;
  if (rule.rule_type != kReadPathRule && rule.rule_type != kEditPathRule) return std::nullopt;
  // As the grant recorded it, its links not followed again: each use
  // reaches it with no link followed (rules/set_aside_grants.hpp).
  const auto recorded = platform::written_form(fs::path(rule.rule_value));
  RuleFolder folder{rule.rule_type, {recorded, recorded}};
  // Both forms are the one recorded path: one look answers for both.
  folder.names_hidden_entry = !places.hidden_entry_of({recorded, {}}).empty();
  return folder;
}

std::vector<RuleFolder> rule_folders(const std::vector<AllowlistRule>& rules,
                                     const ReachPlaces& places) {
  std::vector<RuleFolder> folders;
  for (const auto& rule : rules) {
    if (auto folder = rule_folder(rule, places)) folders.push_back(std::move(*folder));
  }
  return folders;
}

JudgedRules JudgedRules::of(std::vector<AllowlistRule> rules, ReachPlaces places) {
  JudgedRules judged{std::move(rules), {}, std::move(places)};
  judged.folders.reserve(judged.rules.size());
  for (const auto& rule : judged.rules) judged.folders.push_back(rule_folder(rule, judged.places));
  return judged;
}

std::optional<AdmittedPath> first_admitting(const std::vector<RuleFolder>& rules,
                                            const RuleKind& rule_type,
                                            const platform::SpelledPath& path) {
  if (path.empty()) return std::nullopt;
  for (const auto& rule : rules) {
    if (rule.rule_type == rule_type &&
        platform::folder_holds(rule.folder.resolved, path.resolved)) {
      return AdmittedPath{rule.folder.resolved, path.resolved};
    }
  }
  return std::nullopt;
}

KeptOut kept_out_by_place(const platform::SpelledPath& path, const std::vector<RuleFolder>& rules,
                          const RuleKind& rule_type, const ReachPlaces& places) {
  if (places.in_product_folder(path)) return KeptOut::product_folder;
  for (const bool by_links : {false, true}) {
    const auto& form = by_links ? path.resolved : path.written;
    if (places
            .hidden_entry_of(by_links ? platform::SpelledPath{{}, form}
                                      : platform::SpelledPath{form, {}})
            .empty()) {
      continue;
    }
    const bool named = std::any_of(rules.begin(), rules.end(), [&](const RuleFolder& rule) {
      return rule.rule_type == rule_type && rule.names_hidden_entry &&
             platform::folder_holds(by_links ? rule.folder.resolved : rule.folder.written, form);
    });
    if (!named) return KeptOut::hidden_home_entry;
  }
  return KeptOut::none;
}

std::string defines_commands_words(std::string_view path) {
  return fmt::format("path {} defines commands that run on this machine or what the user trusts",
                     path);
}

}  // namespace zembric::agent_reach
