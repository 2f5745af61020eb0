/*
 * Gathers the MCP servers, agents and skills found under a home folder into flat lists. One pair
 * of collectors yields short catalog items and the other yields server definitions with command,
 * arguments and environment; both get their servers from the same two JSON files through one
 * parser. The helpers append to a vector the collector owns, so the order of calls is the order of
 * the result, and equal names from different sources stay side by side. A source that cannot be
 * read adds nothing and does not stop the ones after it.
 */
#include "context/local_catalog.hpp"

#include <cstdlib>
#include <system_error>

#include "context/bundle_files.hpp"
#include "util/utf8.hpp"

namespace zembric::context {

namespace fs = std::filesystem;

namespace {

// The "mcpServers" object of a config file; nothing on any failure.
std::optional<nlohmann::json> mcp_servers_of(const fs::path& file) {
  try {
    nlohmann::json document = nlohmann::json::parse(read_utf8_file(file));
    if (!document.is_object()) return std::nullopt;
    auto servers = document.find("mcpServers");
    if (servers == document.end() || !servers->is_object()) return std::nullopt;
    // The document dies with this scope, so its servers are moved out; that needs a non-const
    // document, since moving from a const one would copy.
    return std::move(*servers);
  } catch (...) {
    return std::nullopt;
  }
}

void collect_catalog_mcp_items(const fs::path& file, std::string_view source,
                               std::vector<LocalCatalogItem>& items) {
  // Kept in a local for the whole loop, because items() only refers to the object it walks.
  const auto servers = mcp_servers_of(file);
  if (!servers) return;
  for (const auto& [name, definition] : servers->items()) {
    items.push_back(
        {.name = name, .type = "mcp", .source = std::string(source), .description = {}});
  }
}

// The file name up to its last dot, unless that dot is the first character.
std::string name_without_extension(const fs::path& entry) {
  std::string name = util::decode_utf8_lossy(entry.filename().native());
  const std::size_t dot = name.rfind('.');
  // "a.b.md" becomes "a.b", while ".md" stays as it is.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

void collect_catalog_dir_items(const fs::path& folder, std::string_view kind,
                               std::string_view source, std::vector<LocalCatalogItem>& items) {
  std::error_code ec;
  // The error_code form reports an absent folder through ec instead of throwing.
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    fs::path text_file = entry;
    if (kind == "agent") {
      if (entry.extension() != ".md" || entry.stem().empty()) continue;
    } else {
      // For kinds other than "agent" the entry is a folder and the text lies inside it; the
      // fallback name below still comes from the entry, not from "SKILL".
      text_file = entry / "SKILL.md";
    }
    std::string text;
    try {
      text = read_utf8_file(text_file);
    } catch (...) {
      continue;
    }
    // The file name steps in only when there is no name line at all; an empty "name:" gives an
    // empty string, and the next check drops the entry.
    std::string name = frontmatter_value(text, "name").value_or(name_without_extension(entry));
    if (name.empty()) continue;
    items.push_back({.name = std::move(name),
                     .type = std::string(kind),
                     .source = std::string(source),
                     .description = frontmatter_value(text, "description").value_or("")});
  }
}

void read_local_mcp_server_specs(const fs::path& file, std::string_view source,
                                 std::vector<LocalMcpServerSpec>& specs) {
  const auto servers = mcp_servers_of(file);
  if (!servers) return;
  for (const auto& [name, definition] : servers->items()) {
    LocalMcpServerSpec spec;
    spec.name = name;
    spec.source = std::string(source);
    // A definition that is no object still yields a spec, with only its name and source set.
    if (definition.is_object()) {
      if (auto c = definition.find("command"); c != definition.end() && c->is_string()) {
        spec.command = c->get<std::string>();
      }
      if (auto u = definition.find("url"); u != definition.end() && u->is_string()) {
        spec.url = u->get<std::string>();
      }
      if (auto a = definition.find("args"); a != definition.end() && a->is_array()) {
        for (const auto& arg : *a) {
          if (arg.is_string()) spec.args.push_back(arg.get<std::string>());
        }
      }
      if (auto e = definition.find("env"); e != definition.end() && e->is_object()) {
        for (const auto& [key, value] : e->items()) {
          if (value.is_string()) spec.env.emplace(key, value.get<std::string>());
        }
      }
      if (auto c = definition.find("cwd"); c != definition.end() && c->is_string()) {
        // Joining with an absolute "cwd" discards the parent folder; "../srv" in
        // /h/.gemini/settings.json becomes /h/srv.
        spec.folder = (file.parent_path() / c->get<std::string>()).lexically_normal().string();
      }
    }
    specs.push_back(std::move(spec));
  }
}

}  // namespace

std::optional<fs::path> catalog_home_folder() {
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  return std::nullopt;
}

std::optional<std::string> frontmatter_value(std::string_view text, std::string_view key) {
  for (int count = 0; count < 40; ++count) {
    const std::size_t end = text.find('\n');
    // Without a further newline, end is npos and substr takes the rest, so an unterminated last
    // line is still examined.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::trim_white_space(line);
    // The colon must follow the key at once: "name" matches "name: x" but neither "names: x" nor
    // "name : x".
    if (line.starts_with(key) && line.substr(key.size()).starts_with(':')) {
      std::string_view value = util::trim_white_space(line.substr(key.size() + 1));
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::vector<LocalCatalogItem> collect_local_catalog(const fs::path& home) {
  std::vector<LocalCatalogItem> items;
  collect_catalog_mcp_items(home / ".claude.json", "claude", items);
  collect_catalog_mcp_items(home / ".gemini" / "settings.json", "gemini", items);
  collect_catalog_dir_items(home / ".claude" / "agents", "agent", "claude", items);
  collect_catalog_dir_items(home / ".gemini" / "agents", "agent", "gemini", items);
  collect_catalog_dir_items(home / ".claude" / "skills", "skill", "claude", items);
  collect_catalog_dir_items(home / ".agents" / "skills", "skill", "gemini", items);
  return items;
}

std::vector<LocalCatalogItem> collect_local_catalog() {
  const auto home = catalog_home_folder();
  return home ? collect_local_catalog(*home) : std::vector<LocalCatalogItem>{};
}

// Servers that have only a "url" are returned too, so a caller that wants to start a program must
// check command first.
std::vector<LocalMcpServerSpec> collect_local_stdio_mcp_servers(const fs::path& home) {
  std::vector<LocalMcpServerSpec> specs;
  read_local_mcp_server_specs(home / ".claude.json", "claude", specs);
  read_local_mcp_server_specs(home / ".gemini" / "settings.json", "gemini", specs);
  return specs;
}

std::vector<LocalMcpServerSpec> collect_local_stdio_mcp_servers() {
  const auto home = catalog_home_folder();
  return home ? collect_local_stdio_mcp_servers(*home) : std::vector<LocalMcpServerSpec>{};
}

nlohmann::json catalog_item_to_json(const LocalCatalogItem& item) {
  nlohmann::json out{{"name", item.name}, {"type", item.type}, {"source", item.source}};
  if (!item.description.empty()) out["description"] = item.description;
  return out;
}

}  // namespace zembric::context
