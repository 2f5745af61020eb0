#include "agent_reach/rules/set_aside_grants.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_map>

#include "platform/no_link_open.hpp"
#include "platform/reach_paths.hpp"
#include "platform/resolved_path.hpp"
#include "util/owned_descriptor.hpp"

namespace zembric::agent_reach {
namespace {

bool is_folder_rule(const AllowlistRule& rule) {
  return rule.rule_type == kReadPathRule || rule.rule_type == kEditPathRule;
}

}  // namespace

// A path not there (a build folder removed, to be made again) has none: it
// stays granted.
bool link_on_path(const std::string& value) {
  const auto path = platform::written_form(std::filesystem::path(value));
  const util::OwnedDescriptor folder(platform::open_with_no_link(AT_FDCWD, path.c_str(), O_PATH));
  return !folder && errno == ELOOP;
}

std::string link_target_kept_out(const std::filesystem::path& target, const ReachPlaces& places) {
  const platform::SpelledPath spelled{target, target};
  if (places.in_product_folder(spelled)) return "the folder of this machine's sign-in and keys";
  if (!places.hidden_entry_of(spelled).empty()) return "a hidden entry of your home folder";
  for (const auto* home : {&places.home.written, &places.home.resolved}) {
    if (!home->empty() && platform::folder_holds(target, *home)) return "your home folder";
  }
  return {};
}

// Each path is looked at once: a folder granted to read and edit, and
// named again by the service's copy of the person's rules, is one look,
// and its rules go together, in use or set aside.
GrantsInUse grants_in_use(const JudgedRules& judged) {
  GrantsInUse grants;
  std::unordered_map<std::string, bool> linked;
  for (std::size_t i = 0; i < judged.rules.size(); ++i) {
    const auto& rule = judged.rules[i];
    bool aside = false;
    if (is_folder_rule(rule) && !rule.rule_value.empty()) {
      const auto [found, added] = linked.try_emplace(rule.rule_value, false);
      if (added) found->second = link_on_path(rule.rule_value);
      aside = found->second;
    }
    if (aside) {
      grants.set_aside.push_back(rule);
      continue;
    }
    grants.used.push_back(rule);
    if (const auto& folder = judged.folders[i]) grants.folders.push_back(*folder);
  }
  return grants;
}

std::vector<std::string> set_aside_notices(const std::vector<AllowlistRule>& set_aside,
                                           const ReachPlaces& places) {
  std::vector<std::string> paths;
  std::vector<std::string> notices;
  for (const auto& rule : set_aside) {
    if (std::ranges::find(paths, rule.rule_value) != paths.end()) continue;
    const bool edits = std::ranges::any_of(set_aside, [&](const AllowlistRule& other) {
      return other.rule_type == kEditPathRule && other.rule_value == rule.rule_value;
    });
    paths.push_back(rule.rule_value);
    std::error_code error;
    const auto target = platform::weakly_canonical(std::filesystem::path(rule.rule_value), error);
    const auto leads =
        platform::typed_form(error ? std::filesystem::path(rule.rule_value) : target, places.home);
    const auto kept = error ? std::string() : link_target_kept_out(target, places);
    const auto said = fmt::format(
        "The folder grant {} is set aside for this run: a link new since the grant stands on its "
        "path, and it now leads to {}",
        rule.rule_value, leads);
    notices.push_back(
        kept.empty() ? fmt::format("{}. To grant {}, give it again: /allow {} {}", said, leads,
                                   edits ? "add" : "read", rule.rule_value)
                     : fmt::format("{}, {}, which no grant through a link reaches", said, kept));
  }
  return notices;
}

}  // namespace zembric::agent_reach
