#include "context/catalog_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <utility>

#include "util/utf8.hpp"

namespace zembric::context {
namespace {

constexpr std::size_t kDescriptionChars = 70;

void print_to_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string format_local_catalog(const std::vector<LocalCatalogItem>& items) {
  if (items.empty())
    return "No MCP servers / agents / skills found in your Claude or Gemini config.\n";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kGroups = {{
      {"mcp", "MCP servers"},
      {"agent", "Agents"},
      {"skill", "Skills"},
  }};
  std::string text;
  for (const auto& [type, heading] : kGroups) {
    bool headed = false;
    for (const auto& item : items) {
      if (item.type != type) continue;
      if (!headed) {
        text += fmt::format("{}:\n", heading);
        headed = true;
      }
      const auto suffix =
          item.description.empty()
              ? std::string()
              : " - " + std::string(util::first_code_points(item.description, kDescriptionChars));
      text += fmt::format("  [{}] {}{}\n", item.source, item.name, suffix);
    }
  }
  text += "\nThese travel with delegations (per-item toggle + web management coming next).\n";
  return text;
}

std::string format_pulled_settings(const ContextSettings& settings) {
  std::string text;
  if (settings.catalog.empty()) {
    text += "No catalog stored yet - run `zembric context push` first.\n";
  } else {
    text += fmt::format("Catalog ({} items, + travels / - blocked):\n", settings.catalog.size());
    for (const auto& item : settings.catalog) {
      const bool travels = item_travels(settings, item.type, item.source, item.name);
      text += fmt::format("  [{}] {}/{} [{}]\n", travels ? "+" : "-", item.type, item.name,
                          item.source);
    }
  }
  const auto& allow = settings.allowlist;
  text += fmt::format("\nAllowlist: {} read, {} edit, {} bash pattern(s).\n",
                      allow.read_paths.size(), allow.edit_paths.size(), allow.bash_patterns.size());
  return text;
}

void run_context_catalog() {
  print_to_stderr(format_local_catalog(collect_local_catalog()));
}

async::Task<void> run_context_push(std::string base_url, SyncAccess access) {
  const auto count = co_await push_context_catalog(std::move(base_url), std::move(access));
  print_to_stderr(fmt::format(
      "Pushed {} catalog items. Manage which travel from the web settings, or pull with "
      "`zembric context pull`.\n",
      count));
}

async::Task<void> run_context_pull(std::string base_url, SyncAccess access) {
  const auto settings = co_await fetch_context_settings(std::move(base_url), std::move(access));
  save_context_selections(settings);
  print_to_stderr(format_pulled_settings(settings));
}

}  // namespace zembric::context
