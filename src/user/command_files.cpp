#include "user/command_files.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "user/allowlist_rules.hpp"

namespace zembric::user {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

bool names_command_file(const fs::path& path) {
  const std::string name = lower(path.filename().string());
  const std::string folder = lower(path.parent_path().filename().string());
  if (name == ".mcp.json" || name == ".claude.json") return true;
  if (name == "mcp.json" && (folder == ".cursor" || folder == ".vscode" || folder == ".claude")) {
    return true;
  }
  if (folder == ".claude" && name.starts_with("settings") && name.ends_with(".json")) return true;
  return folder == ".gemini" && name == "settings.json";
}

// Whole components: "/h/.zembric" holds "/h/.zembric/x", not "/h/.zembric2".
bool inside(const fs::path& folder, const fs::path& path) {
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) break;  // a trailing separator
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

bool inside_product_folder(const fs::path& path) {
  fs::path folder;
  try {
    folder = core::resolve_config_dir();
  } catch (...) {
    // Without a home folder there is no product folder to reach.
    return false;
  }
  return inside(resolve_existing_part(folder), path) || inside(folder, path);
}

}  // namespace

bool defines_commands_or_trust(const fs::path& path) {
  return names_command_file(path) || inside_product_folder(path);
}

}  // namespace zembric::user
