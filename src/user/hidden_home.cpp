#include "user/hidden_home.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "platform/profile_folder.hpp"
#include "user/command_files.hpp"

namespace zembric::user {
namespace {

namespace fs = std::filesystem;

// Absolute and normal, links left as written.
fs::path written_form(const fs::path& path) {
  std::error_code error;
  auto absolute = fs::absolute(path, error);
  if (error) absolute = path;
  return absolute.lexically_normal();
}

// The home folder as written and with its links resolved: a path is compared
// with the one of the same kind, and either may be what a rule or a call
// spells.
struct Home {
  fs::path written;
  fs::path resolved;
};

std::vector<std::string> names_of(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path) {
    if (!part.empty()) names.push_back(part.string());
  }
  return names;
}

// The name directly below `folder` on the way to `path`, when `path` lies in
// `folder` (not `folder` itself).
std::optional<std::string> entry_below(const fs::path& folder, const fs::path& path) {
  const auto outer = names_of(folder);
  const auto inner = names_of(path);
  if (inner.size() <= outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) {
    return std::nullopt;
  }
  return inner[outer.size()];
}

bool in_hidden_entry(const Home& home, const fs::path& path) {
  for (const auto* folder : {&home.written, &home.resolved}) {
    const auto entry = entry_below(*folder, path);
    if (entry && entry->starts_with('.')) return true;
  }
  return false;
}

// Whether a rule of `rule_type` names the hidden entry that `path` lies in;
// `resolved` says which form `path` is in.
bool named_by_a_rule(const Home& home, const fs::path& path, bool resolved,
                     const std::vector<AllowlistRule>& rules, std::string_view rule_type) {
  return std::any_of(rules.begin(), rules.end(), [&](const AllowlistRule& rule) {
    if (rule.rule_type != rule_type || rule.rule_value.empty()) return false;
    const fs::path value(rule.rule_value);
    const auto rule_written = written_form(value);
    const auto rule_resolved = resolve_existing_part(value);
    if (!in_hidden_entry(home, rule_written) || !in_hidden_entry(home, rule_resolved)) {
      return false;
    }
    return folder_holds(resolved ? rule_resolved : rule_written, path);
  });
}

}  // namespace

bool in_unnamed_hidden_home_entry(const fs::path& path, const std::vector<AllowlistRule>& rules,
                                  std::string_view rule_type) {
  const auto written = written_form(path);
  const auto resolved = resolve_existing_part(path);
  if (inside_product_folder(written) || inside_product_folder(resolved)) return true;
  Home home;
  try {
    const auto folder = platform::profile_folder();
    home = {written_form(folder), resolve_existing_part(folder)};
  } catch (...) {
    // Without a home folder there are no hidden entries of it to reach.
    return false;
  }
  for (const bool by_links : {false, true}) {
    const auto& form = by_links ? resolved : written;
    if (in_hidden_entry(home, form) && !named_by_a_rule(home, form, by_links, rules, rule_type)) {
      return true;
    }
  }
  return false;
}

}  // namespace zembric::user
