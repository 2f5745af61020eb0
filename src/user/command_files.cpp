#include "user/command_files.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "user/allowlist_rules.hpp"

namespace zembric::user {
namespace {

namespace fs = std::filesystem;

using Parts = std::vector<std::string>;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// The path's names in lower case; the empty name a trailing separator leaves
// is no name.
Parts lower_parts(const fs::path& path) {
  Parts parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(lower(part.string()));
  }
  return parts;
}

// The names of `path` below `folder`, when `path` is `folder` or inside it
// (whole names: "/h/.zembric" holds "/h/.zembric/x", not "/h/.zembric2").
std::optional<Parts> parts_below(const fs::path& folder, const Parts& path) {
  const auto outer = lower_parts(folder);
  if (outer.size() > path.size() || !std::equal(outer.begin(), outer.end(), path.begin())) {
    return std::nullopt;
  }
  return Parts(path.begin() + static_cast<std::ptrdiff_t>(outer.size()), path.end());
}

// `folder` both as written and with its links resolved: the path checked has
// its links resolved, or is the same path as written.
std::optional<Parts> parts_below_either(const fs::path& folder, const Parts& path) {
  if (auto below = parts_below(resolve_existing_part(folder), path)) return below;
  return parts_below(folder.lexically_normal(), path);
}

bool names_command_file(const Parts& path) {
  if (path.empty()) return false;
  const std::string& name = path.back();
  const std::string folder = path.size() >= 2 ? path[path.size() - 2] : std::string();
  if (name == ".mcp.json" || name == ".claude.json") return true;
  if (name == "mcp.json" && (folder == ".cursor" || folder == ".vscode" || folder == ".claude")) {
    return true;
  }
  if (folder == ".claude" && name.starts_with("settings") && name.ends_with(".json")) return true;
  if (folder == ".gemini" && name == "settings.json") return true;
  // The hook managers' own lists of the commands git's hooks run.
  if (name == ".pre-commit-config.yaml") return true;
  const std::string_view bare = std::string_view(name).substr(name.starts_with('.') ? 1 : 0);
  return bare == "lefthook.yml" || bare == "lefthook.yaml" || bare == "lefthook-local.yml" ||
         bare == "lefthook-local.yaml";
}

// A repository's configuration and hooks run commands at the next `git
// status` a shell prompt or an editor starts on its own; husky's and the
// common `.githooks` folder are where a repository's `core.hooksPath` points.
bool inside_version_control(const Parts& path) {
  return std::any_of(path.begin(), path.end(), [](const std::string& part) {
    return part == ".git" || part == ".hg" || part == ".svn" || part == ".husky" ||
           part == ".githooks";
  });
}

bool inside_product_folder(const Parts& path) {
  fs::path folder;
  try {
    folder = core::resolve_config_dir();
  } catch (...) {
    // Without a home folder there is no product folder to reach.
    return false;
  }
  return parts_below_either(folder, path).has_value();
}

}  // namespace

bool defines_commands_or_trust(const fs::path& path) {
  const auto parts = lower_parts(path);
  return names_command_file(parts) || inside_version_control(parts) || inside_product_folder(parts);
}

bool inside_product_folder(const fs::path& path) {
  return inside_product_folder(lower_parts(path));
}

}  // namespace zembric::user
