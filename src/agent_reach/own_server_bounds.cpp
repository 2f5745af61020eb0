#include "agent_reach/own_server_bounds.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "agent_reach/agent_folders.hpp"
#include "agent_reach/own_servers.hpp"
#include "agent_reach/refusals/kept_out_path.hpp"
#include "agent_reach/rules/kept_out.hpp"
#include "platform/child_environment.hpp"
#include "platform/resolved_path.hpp"
#include "util/utf8.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

namespace {

std::vector<RuleFolder> edit_rule_folders(const AgentReach& reach) {
  std::vector<RuleFolder> folders;
  for (const auto& folder : reach.judged_folders()) {
    if (folder.rule_type == kEditPathRule) folders.push_back(folder);
  }
  return folders;
}

}  // namespace

platform::HiddenPaths own_server_hidden(const AgentReach& reach, const AgentFolders& remembered) {
  platform::HiddenPaths hidden;
  for (const auto& rule : edit_rule_folders(reach)) {
    for (const auto* form : {&rule.folder.written, &rule.folder.resolved}) {
      if (!form->empty()) hidden.paths.push_back(*form);
    }
  }
  for (const auto& folder : remembered.folders) {
    for (const auto* form : {&folder.path, &folder.resolved}) {
      if (!form->empty()) hidden.paths.emplace_back(*form);
    }
  }
  // The folder its start is placed in stays its own; nothing else of the
  // product's is, whatever is added later.
  const auto& product = reach.places().product_folder;
  for (const auto* form : {&product.written, &product.resolved}) {
    if (form->empty()) continue;
    hidden.paths.push_back(*form);
    hidden.shown.push_back(*form / kServersFolderName);
  }
  return hidden;
}

namespace {

OwnServerLine edit_folder_reached(const AgentReach& reach, std::string_view server,
                                  const fs::path& written) {
  const auto folder = typed_shell_word(written, reach.places());
  return in_both_voices([&](const OwnServerVoice& voice) {
    return fmt::format(
        "{} '{}' reached {}, a folder the agent may edit, where {} servers read and "
        "run nothing; naming {} in the server's definition (its cwd, an argument or a value of its "
        "env) makes it one of the project's servers, which runs within the chat's bounds",
        voice.whose, server, folder, voice.own, folder);
  });
}

OwnServerLine earlier_folder_reached(const AgentReach& reach, std::string_view server,
                                     const AgentFolder& earlier) {
  const auto& places = reach.places();
  const auto folder = typed_shell_word(earlier.path, places);
  return in_both_voices([&](const OwnServerVoice& voice) {
    return fmt::format(
        "{} '{}' reached {}, {}, and which {} servers neither read nor run; to have "
        "it back, move the server's files out of {}, or look through {} and remove it from {}, or "
        "name {} in the server's definition (its cwd, an argument or a value of its env) to make "
        "it one of the project's servers, which runs within the chat's bounds",
        voice.whose, server, folder, agent_could_write(earlier), voice.own, folder, folder,
        typed_shell_word(agent_folders_file(places), places), folder);
  });
}

}  // namespace

namespace {

// The launchers whose cache folder is their own setting, and that folder
// in home by default.
struct LauncherCache {
  std::string_view program;
  std::string_view setting;
  std::string_view in_home;
};
constexpr LauncherCache kLauncherCaches[] = {
    {"npx", "npm_config_cache", ".npm"},
    {"npm", "npm_config_cache", ".npm"},
};

// The value of the variable `name`, in any case as npm reads its settings:
// the definition's first, then this process's.
std::optional<std::string> setting_value(std::string_view name,
                                         const std::map<std::string, std::string>& env) {
  for (const auto& [key, value] : env) {
    if (util::ascii_lower(key) == name) return value;
  }
  for (const auto& entry : platform::ChildEnvironment{}.entries()) {
    const std::string_view text(entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos && util::ascii_lower(text.substr(0, equals)) == name) {
      return std::string(text.substr(equals + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

fs::path launcher_cache_folder(std::string_view program,
                               const std::map<std::string, std::string>& env,
                               const fs::path& home) {
  const auto name = fs::path(program).filename().string();
  for (const auto& launcher : kLauncherCaches) {
    if (name != launcher.program) continue;
    if (const auto set = setting_value(launcher.setting, env)) {
      auto folder = fs::path(*set).lexically_normal();
      if (!folder.is_absolute()) return {};
      return folder.filename().empty() ? folder.parent_path() : folder;
    }
    return home.empty() ? fs::path() : home / launcher.in_home;
  }
  return {};
}

void make_launcher_cache(const fs::path& folder) {
  std::error_code error;
  if (folder.empty() || !fs::is_directory(folder.parent_path(), error)) return;
  fs::create_directory(folder, error);
}

OwnServerLine own_server_reach_note(const AgentReach& reach, const AgentFolders& remembered,
                                    std::string_view server, std::string_view output) {
  const auto folders = edit_rule_folders(reach);
  for (const auto& denied : denials_in(output, {})) {
    std::error_code error;
    const auto resolved = platform::weakly_canonical(denied.path, error);
    if (error) continue;
    for (const auto& rule : folders) {
      if (platform::folder_holds(rule.folder.resolved, resolved)) {
        return edit_folder_reached(reach, server, rule.folder.written);
      }
    }
    if (const auto earlier = folder_holding(remembered, resolved)) {
      return earlier_folder_reached(reach, server, *earlier);
    }
  }
  return {};
}

}  // namespace zembric::agent_reach
