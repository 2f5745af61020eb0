/*
 * Turns the MCP server and hook settings around a working folder into one list of servers with
 * their start definitions and one list of command hooks. Server files are read in merge order and
 * a person's servers that run from the project are marked; discovery then folds the files by name,
 * writes a start folder into stdio definitions and drops blocked or denied names. Hooks follow a
 * parallel path: each settings file is flattened on its own, then the lists are joined by hook id.
 * In both paths reading comes apart from the choice whether the project's commands take part, so
 * one read result serves either choice.
 */
#include "context/mcp_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "context/bundle_files.hpp"
#include "context/command_words.hpp"
#include "log/log.hpp"
#include "platform/profile_folder.hpp"
#include "util/error.hpp"

namespace zembric::context {

namespace fs = std::filesystem;

namespace {

// The log texts for one kind of file, which let a single reader tell an unreadable file from one
// that is not JSON.
struct ReadMessages {
  std::string_view read_failed;
  std::string_view not_json;
};

constexpr ReadMessages kMcpFileMessages{"failed to read mcp.json", "mcp.json is not valid JSON"};
constexpr ReadMessages kToolFileMessages{"failed to read tool mcp config",
                                         "tool mcp config is not valid JSON"};
constexpr ReadMessages kSettingsMessages{"failed to read settings.json",
                                         "settings.json is not valid JSON"};

// Reading and parsing sit in separate try blocks so that each failure logs its own message. The
// second catches only the JSON library's exceptions; another kind would reach the caller.
std::optional<nlohmann::json> read_json_file(const fs::path& path, const ReadMessages& messages) {
  std::string text;
  try {
    text = read_utf8_file(path);
  } catch (...) {
    ZLOG_WARN(kBundleLogTarget, messages.read_failed, {"path", path_text(path)},
              {"error", util::error_chain_text(std::current_exception())});
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    ZLOG_WARN(kBundleLogTarget, messages.not_json, {"path", path_text(path)},
              {"error", std::string(error.what())});
    return std::nullopt;
  }
}

McpServerMap object_members(const nlohmann::json& object) {
  McpServerMap out;
  for (const auto& [name, definition] : object.items()) out.emplace(name, definition);
  return out;
}

McpServerMap servers_member(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  const auto servers = value.find("mcpServers");
  if (servers == value.end() || !servers->is_object()) return {};
  return object_members(*servers);
}

}  // namespace

McpServerMap read_mcp_servers_file(const fs::path& path) {
  const auto value = read_json_file(path, kMcpFileMessages);
  return value ? servers_member(*value) : McpServerMap{};
}

namespace {

// The keys Claude Code may have filed the project at `cwd` under in
// ~/.claude.json's "projects": the folder it was started in, absolute, as
// written and with its links resolved.
std::vector<std::string> project_entry_keys(const fs::path& cwd) {
  // The order matters, since the caller stops at the first key it finds. With /w a link to /data/w
  // the keys are "/w" and "/data/w"; without links both spellings agree and only one is kept. A
  // folder that does not exist has no canonical form and leaves just the written key.
  std::vector<std::string> keys;
  std::error_code error;
  const fs::path written = fs::absolute(cwd, error);
  if (!error) keys.push_back(path_text(without_trailing_separator(written.lexically_normal())));
  const fs::path resolved = fs::canonical(cwd, error);
  if (!error) {
    auto text = path_text(resolved);
    if (keys.empty() || keys.front() != text) keys.push_back(std::move(text));
  }
  return keys;
}

// ~/.claude.json's servers for every project, and those of its entry for
// the project at `cwd` (when it has one).
struct ClaudeJsonServers {
  McpServerMap user;
  std::optional<std::pair<std::string, McpServerMap>> project;
};

ClaudeJsonServers read_claude_json_servers(const fs::path& path, const fs::path& cwd) {
  ClaudeJsonServers out;
  const auto value = read_json_file(path, kMcpFileMessages);
  if (!value || !value->is_object()) return out;
  out.user = servers_member(*value);
  const auto projects = value->find("projects");
  if (projects == value->end() || !projects->is_object()) return out;
  for (const auto& key : project_entry_keys(cwd)) {
    // The first key present ends the search even when its entry holds no servers; entries under
    // the two spellings are not merged.
    if (const auto entry = projects->find(key); entry != projects->end()) {
      out.project.emplace(key, servers_member(*entry));
      break;
    }
  }
  return out;
}

McpServerMap read_tool_mcp_file(const fs::path& path) {
  const auto value = read_json_file(path, kToolFileMessages);
  if (!value || !value->is_object()) return {};
  auto servers = value->find("mcpServers");
  // "servers" is consulted only when the "mcpServers" key is absent; an "mcpServers" of the wrong
  // type gives an empty map instead of falling through.
  if (servers == value->end()) servers = value->find("servers");
  if (servers == value->end() || !servers->is_object()) return {};
  return object_members(*servers);
}

// The folder where a nearest-file lookup of `name` matched.
fs::path lookup_folder(fs::path found, const fs::path& name) {
  // Climbs one parent for each component of name: /p/.cursor/mcp.json looked up as
  // .cursor/mcp.json takes two steps to /p, while /p/.mcp.json takes one.
  for (auto part = name.begin(); part != name.end(); ++part) found = found.parent_path();
  return found;
}

// The folder a chat in `cwd` may edit (its own, unless it holds the home
// folder), absolute; none when it holds home.
std::optional<fs::path> editable_project(const fs::path& cwd, const std::optional<fs::path>& home) {
  std::error_code error;
  const fs::path folder = fs::absolute(cwd, error);
  if (error) return std::nullopt;
  const auto project = without_trailing_separator(folder.lexically_normal());
  // The project is the containing side of this question: a chat started in /home, with /home/a as
  // home, gets no editable project, while one in /home/a/x does.
  if (lies_within(project, home.value_or(fs::path("/")))) return std::nullopt;
  return project;
}

// Whether the person's stdio server `name` of `file`, defined as
// `definition`, runs from `project`: a path its definition names
// (definition_named_paths) lies in it, is it, or holds it.
bool runs_from(const fs::path& project, const McpConfigFile& file, const std::string& name,
               const nlohmann::json& definition, const fs::path& home) {
  // Other transports start no program here, so the paths their definitions may mention do not
  // count.
  if (server_transport(definition) != "stdio") return false;
  const auto paths = definition_named_paths(file, name, definition, home);
  return std::any_of(paths.begin(), paths.end(),
                     [&](const FileWord& word) { return reaches_folder(project, word.path); });
}

}  // namespace

McpServerMap read_tool_mcp_servers(const fs::path& cwd, std::string_view tool_folder) {
  const auto path = find_nearest_file(cwd, fs::path(tool_folder) / "mcp.json");
  if (!path) return {};
  return read_tool_mcp_file(*path);
}

bool is_home_folder(const fs::path& folder, const std::optional<fs::path>& home) {
  if (!home) return false;
  // Comparing components needs no disk access and also works for folders that do not exist. Only
  // when that fails is the disk asked, which catches a link to the home folder; an error there
  // counts as a different folder.
  if (without_trailing_separator(folder) == without_trailing_separator(*home)) return true;
  std::error_code error;
  return fs::equivalent(folder, *home, error) && !error;
}

std::vector<McpConfigFile> read_mcp_config_files(const fs::path& cwd,
                                                 const std::optional<fs::path>& home) {
  std::vector<McpConfigFile> files;
  // Held back until the walk below is done. Among nearest files the later one wins in
  // discover_mcp_servers, so adding this entry at once would let a .mcp.json replace the person's
  // own choice for the project.
  std::optional<McpConfigFile> this_project;
  if (home) {
    const fs::path claude_json = *home / ".claude.json";
    if (is_regular_file_at(claude_json)) {
      auto read = read_claude_json_servers(claude_json, cwd);
      files.push_back({.path = claude_json,
                       .nearest = false,
                       .project = false,
                       .servers = std::move(read.user)});
      if (read.project) {
        // nearest lets these servers replace earlier ones, while project stays false because the
        // person wrote them; they therefore still go through the runs_from test below.
        this_project = McpConfigFile{.path = claude_json,
                                     .nearest = true,
                                     .project = false,
                                     .servers = std::move(read.project->second),
                                     .project_entry = std::move(read.project->first)};
      }
    }
    for (const fs::path& file :
         {*home / ".claude" / "mcp.json", *home / ".gemini" / "settings.json"}) {
      if (!is_regular_file_at(file)) continue;
      files.push_back({.path = file,
                       .nearest = false,
                       .project = false,
                       .servers = read_mcp_servers_file(file)});
    }
  }
  const auto nearest = [&](const fs::path& name, auto&& read) {
    const auto found = find_nearest_file(cwd, name);
    if (!found) return;
    // The walk may end in the home folder: from /home/a/x it can find /home/a/.cursor/mcp.json.
    // Its lookup folder is then /home/a, so the file counts as the person's, yet it stays nearest
    // and still replaces earlier definitions.
    files.push_back({.path = *found,
                     .nearest = true,
                     .project = !is_home_folder(lookup_folder(*found, name), home),
                     .servers = read(*found)});
  };
  // These calls fix the precedence: for a shared name .vscode beats .cursor, which beats
  // .mcp.json. The reader differs because only the tool files may use "servers" as their key.
  nearest(".mcp.json", read_mcp_servers_file);
  nearest(fs::path(".cursor") / "mcp.json", read_tool_mcp_file);
  nearest(fs::path(".vscode") / "mcp.json", read_tool_mcp_file);
  if (this_project) files.push_back(std::move(*this_project));
  // Where the chat's folder leads is looked up only for a person's server
  // to be judged by: a look from each of a chat's edit folders mostly finds
  // none.
  const bool person_servers = std::any_of(files.begin(), files.end(), [](const auto& file) {
    return !file.project && !file.servers.empty();
  });
  if (const auto project = person_servers ? editable_project(cwd, home) : std::nullopt) {
    for (auto& file : files) {
      // Servers of a project's own file already count as the project's through the file flag, so
      // marking them by name would add nothing.
      if (file.project) continue;
      for (const auto& [name, definition] : file.servers) {
        if (runs_from(*project, file, name, definition, home.value_or(fs::path()))) {
          file.project_servers.insert(name);
        }
      }
      // Set only after the loop. server_folder answers with project_folder for marked servers, and
      // runs_from reaches it through definition_named_paths; while servers are being judged, their
      // relative paths must be taken where they would start without the mark.
      if (!file.project_servers.empty()) file.project_folder = *project;
    }
  }
  return files;
}

bool is_project_server(const McpConfigFile& file, const std::string& name) {
  return file.project || file.project_servers.contains(name);
}

std::vector<std::string> mcp_config_file_labels(const std::vector<McpConfigFile>& files,
                                                const std::optional<fs::path>& home) {
  std::vector<std::string> labels;
  for (const auto& file : files) {
    std::string label = path_text(file.path);
    if (home) {
      // Works on the text alone: /home/a/.claude.json against /home/a gives ".claude.json" and the
      // label "~/.claude.json". A result starting with ".." lies outside home, and an empty one
      // means the paths cannot be related; both keep the full path.
      const auto relative = file.path.lexically_relative(*home);
      if (!relative.empty() && *relative.begin() != "..") label = "~/" + path_text(relative);
    }
    if (file.project_entry) {
      label += fmt::format(" (projects[\"{}\"])", *file.project_entry);
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

std::string server_transport(const nlohmann::json& definition) {
  // A malformed definition counts as stdio, so one from a project is held back together with the
  // project's commands.
  if (!definition.is_object()) return "stdio";
  if (auto type = definition.find("type"); type != definition.end() && type->is_string()) {
    // An explicit type is returned unchecked and wins over the "url" test, so "sse" beside a "url"
    // stays "sse".
    return type->get<std::string>();
  }
  return definition.contains("url") ? "http" : "stdio";
}

std::optional<fs::path> server_folder(const McpConfigFile& file, const std::string& name,
                                      const nlohmann::json& definition) {
  std::error_code error;
  // Made absolute so that the folders derived from it do not depend on the process's current
  // folder; if that fails, the path is used as given.
  fs::path path = fs::absolute(file.path, error);
  if (error) path = file.path;
  if (definition.is_object()) {
    // A written "cwd" wins over the rules below and counts from the file's folder, while the
    // default is the project folder: in /p/.cursor/mcp.json, "tools" means /p/.cursor/tools, but
    // no "cwd" means /p.
    if (auto cwd = definition.find("cwd"); cwd != definition.end() && cwd->is_string()) {
      return (path.parent_path() / cwd->get<std::string>()).lexically_normal();
    }
  }
  if (file.project) {
    const fs::path folder = path.parent_path();
    return path.filename() == ".mcp.json" ? folder : folder.parent_path();
  }
  if (file.project_entry) return fs::path(*file.project_entry);
  // Both conditions are needed: project_folder is shared by the whole file, but only the marked
  // servers start there.
  if (file.project_folder && file.project_servers.contains(name)) return *file.project_folder;
  return std::nullopt;
}

std::vector<FileWord> definition_named_paths(const McpConfigFile& file, const std::string& name,
                                             const nlohmann::json& definition,
                                             const fs::path& home) {
  if (!definition.is_object()) return {};
  const auto command = definition.find("command");
  if (command == definition.end() || !command->is_string()) return {};
  // The program comes first and its arguments follow in order, as one command line; arguments that
  // are not strings are left out.
  std::vector<std::string> argv{command->get<std::string>()};
  if (auto args = definition.find("args"); args != definition.end() && args->is_array()) {
    for (const auto& arg : *args) {
      if (arg.is_string()) argv.push_back(arg.get<std::string>());
    }
  }
  std::map<std::string, std::string> env;
  if (auto values = definition.find("env"); values != definition.end() && values->is_object()) {
    for (const auto& [key, value] : values->items()) {
      if (value.is_string()) env.emplace(key, value.get<std::string>());
    }
  }
  // The last but one argument records whether the start folder came from server_folder or is the
  // one this machine picks, so the two cases stay distinguishable in server_named_paths.
  if (const auto folder = server_folder(file, name, definition)) {
    return server_named_paths(argv, env, *folder, StartFolder::defined, home);
  }
  fs::path placed("/");
  try {
    placed = platform::product_folder() / platform::kServersFolderName;
  } catch (...) {
    // No home folder: the server starts in the root folder.
  }
  return server_named_paths(argv, env, placed, StartFolder::placed, home);
}

namespace {

// The definition as it starts: wherever it is started from, it starts where
// its file says.
nlohmann::json anchored_to_file(const std::string& name, nlohmann::json definition,
                                const McpConfigFile& file) {
  if (!definition.is_object() || server_transport(definition) != "stdio") return definition;
  if (const auto folder = server_folder(file, name, definition)) {
    // Written into the definition because merging by name forgets which file a server came from;
    // after that, the start folder could no longer be worked out. It also turns a relative "cwd"
    // into a full path.
    definition["cwd"] = path_text(*folder);
  }
  return definition;
}

}  // namespace

McpDiscovery discover_mcp_servers(const std::vector<McpConfigFile>& files,
                                  const std::set<std::string>& blocked_servers,
                                  const mcp::McpPolicy& policy, ProjectCommands project_commands) {
  McpServerMap merged;
  for (const auto& file : files) {
    for (const auto& [name, raw] : file.servers) {
      // Tested before merging, not after: a project's stdio "db" that is left out never enters the
      // map, so the person's own "db" survives. If it were removed later, it would already have
      // replaced that one. Project servers with another transport pass and may replace.
      if (is_project_server(file, name) && project_commands == ProjectCommands::leave_out &&
          server_transport(raw) == "stdio") {
        continue;
      }
      nlohmann::json definition = anchored_to_file(name, raw, file);
      // If ~/.claude.json and ~/.gemini/settings.json both define "db", emplace keeps the first; a
      // "db" in the nearest .mcp.json then overwrites it. This relies on the order of
      // read_mcp_config_files, with the general user files ahead of the nearest ones.
      if (file.nearest) {
        merged.insert_or_assign(name, std::move(definition));
      } else {
        merged.emplace(name, std::move(definition));  // of the two user files, the earlier wins
      }
    }
  }

  McpDiscovery out;
  for (auto& [name, definition] : merged) {
    // Applied to the merged names, so blocking a name removes it altogether and does not bring
    // back a definition that had been replaced.
    if (blocked_servers.contains(name)) {
      ZLOG_DEBUG(kBundleLogTarget, "mcp server excluded by the user's travels selection — skipping",
                 {"server", name});
      continue;
    }
    const mcp::McpStance verdict = mcp::decide_mcp_server(policy, name);
    if (verdict == mcp::McpStance::deny) {
      ZLOG_DEBUG(kBundleLogTarget, "mcp server denied by policy — skipping", {"server", name});
      continue;
    }
    // A verdict that is neither deny nor allow still lists the server, but with allowed_by_default
    // false.
    out.catalog.push_back(
        protocol::McpServerEntry{.name = name,
                                 .transport = server_transport(definition),
                                 .tools = {},
                                 .allowed_by_default = verdict == mcp::McpStance::allow});
    // Comes after the catalog entry because the move empties definition, which server_transport
    // still has to read.
    out.definitions.emplace(name, std::move(definition));
  }
  return out;
}

std::uint32_t hook_timeout_ms(const nlohmann::json* timeout) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (timeout == nullptr) return 5000;
  std::uint64_t seconds = 0;
  if (timeout->is_number_unsigned()) {
    seconds = timeout->get<std::uint64_t>();
  } else if (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0) {
    seconds = static_cast<std::uint64_t>(timeout->get<std::int64_t>());
  } else {
    return 5000;
  }
  // Checked before multiplying: 4294967 seconds gives 4294967000 ms, which still fits, while
  // 4294968 would exceed 32 bits and is set to 4294967295.
  if (seconds > kMax / 1000) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(seconds * 1000);
}

std::optional<nlohmann::json> read_settings_json(const fs::path& path) {
  return read_json_file(path, kSettingsMessages);
}

// Flattens three levels: event name, matcher group, hook. A group under "PreToolUse" with matcher
// "Bash" and two command hooks becomes two records that share event and matcher. A part of the
// wrong shape is skipped alone, and its neighbours are still read.
std::vector<mcp::LocalHook> hooks_from_settings(const nlohmann::json& settings,
                                                util::Timestamp now) {
  std::vector<mcp::LocalHook> out;
  if (!settings.is_object()) return out;
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return out;
  // nlohmann's objects iterate in key byte order: the event-name order.
  for (const auto& [event, groups] : hooks->items()) {
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      // Stands when the group has no matcher or one that is not a string.
      std::string matcher = "*";
      if (group.is_object()) {
        if (auto m = group.find("matcher"); m != group.end() && m->is_string()) {
          matcher = m->get<std::string>();
        }
      }
      if (!group.is_object()) continue;
      const auto list = group.find("hooks");
      if (list == group.end() || !list->is_array()) continue;
      for (const auto& hook : *list) {
        // Stays null for a hook that is no object, so a non-null type also proves that the lookups
        // of "command" and "timeout" below work on an object.
        const nlohmann::json* type = nullptr;
        if (hook.is_object()) {
          if (auto t = hook.find("type"); t != hook.end()) type = &*t;
        }
        if (type != nullptr && type->is_string() && *type == "command") {
          const auto command = hook.find("command");
          if (command == hook.end() || !command->is_string()) continue;
          const auto timeout = hook.find("timeout");
          std::string text = command->get<std::string>();
          // Braced initialisers run in order, so the id is computed from text before the move into
          // command empties it. matcher is copied, as later hooks of the group need it too.
          out.push_back(mcp::LocalHook{
              .hook_id = mcp::compute_hook_id(event, matcher, text),
              .event = event,
              .matcher = matcher,
              .command = std::move(text),
              .timeout_ms = hook_timeout_ms(timeout == hook.end() ? nullptr : &*timeout),
              .first_seen_at = now,
              .last_seen_at = now});
          continue;
        }
        ZLOG_DEBUG(kBundleLogTarget, "skipping unsupported hook type",
                   {"kind", type != nullptr && type->is_string() ? type->get<std::string>()
                                                                 : std::string()});
      }
    }
  }
  return out;
}

SettingsHooks read_settings_hooks(const fs::path& cwd, const std::optional<fs::path>& home,
                                  const std::function<util::Timestamp()>& now) {
  SettingsHooks out;
  // The clock is read once per file and only after the file was read, so hooks from one file share
  // a timestamp; on failure the list stays empty.
  const auto take = [&](const fs::path& file, std::vector<mcp::LocalHook>& into) {
    if (const auto settings = read_settings_json(file))
      into = hooks_from_settings(*settings, now());
  };
  if (home) {
    const fs::path user = *home / ".claude" / "settings.json";
    if (is_regular_file_at(user)) take(user, out.user);
  }
  // Each name gets its own walk, so the two files may come from different folders, and finding one
  // does not depend on the other.
  for (const auto file_name : kProjectSettingsFiles) {
    const fs::path name = fs::path(".claude") / file_name;
    auto found = find_nearest_file(cwd, name);
    // A walk that reaches the home folder finds the user's own folder.
    if (!found || is_home_folder(lookup_folder(*found, name), home)) continue;
    ProjectSettingsFile file{std::move(*found), {}};
    // Uses file.path because found has been moved from. A file that exists but cannot be read is
    // still listed, with no hooks.
    take(file.path, file.hooks);
    out.project.push_back(std::move(file));
  }
  return out;
}

std::vector<mcp::LocalHook> discover_settings_hooks(const SettingsHooks& hooks,
                                                    ProjectCommands project_commands) {
  std::vector<mcp::LocalHook> out;
  // Shared by the user's and the project's lists. The id is computed from event, matcher and
  // command text, so a project hook that repeats one of the user's is dropped, and the user's
  // record stays with its own timeout.
  std::set<util::Uuid> seen;
  const auto take = [&](const std::vector<mcp::LocalHook>& list) {
    for (const auto& hook : list) {
      if (seen.insert(hook.hook_id).second) out.push_back(hook);
    }
  };
  take(hooks.user);
  if (project_commands == ProjectCommands::include) {
    for (const auto& file : hooks.project) take(file.hooks);
  }
  return out;
}

}  // namespace zembric::context
