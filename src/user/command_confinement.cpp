#include "user/command_confinement.hpp"

#include <stdlib.h>

#include <fstream>
#include <system_error>
#include <utility>

#include "context/command_words.hpp"
#include "context/current_commands.hpp"
#include "context/project_commands.hpp"
#include "context/user_allowlist.hpp"
#include "platform/profile_folder.hpp"
#include "user/kept_out_program.hpp"
#include "util/error.hpp"

namespace zembric::user {

namespace fs = std::filesystem;

namespace {

fs::path home_or_none() {
  try {
    return platform::profile_folder();
  } catch (...) {
    return {};
  }
}

fs::path make_temp_folder() {
  std::error_code error;
  auto base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "zembric-command-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) util::throw_os_error();
  return pattern;
}

}  // namespace

std::vector<AllowlistRule> local_rules(const std::optional<std::string>& cwd) {
  std::vector<AllowlistRule> rules;
  if (cwd && context::chat_admits_own_folder(*cwd)) {
    rules.push_back({std::string(kReadPathRule), *cwd});
    rules.push_back({std::string(kEditPathRule), *cwd});
  }
  const auto local = context::load_user_allowlist();
  for (const auto& path : local.read_paths) rules.push_back({std::string(kReadPathRule), path});
  for (const auto& path : local.edit_paths) rules.push_back({std::string(kEditPathRule), path});
  for (const auto& pattern : local.bash_patterns) {
    rules.push_back({std::string(kBashPatternRule), pattern});
  }
  return rules;
}

std::vector<fs::path> hook_command_files(const std::string& command_line, const fs::path& folder) {
  return context::existing_named_files(
      context::with_command_strings(context::shell_words(command_line, folder), folder), folder,
      home_or_none());
}

std::vector<fs::path> server_command_files(const std::vector<std::string>& argv,
                                           const fs::path& folder) {
  return context::existing_named_files(context::with_command_strings(argv, folder), folder,
                                       home_or_none());
}

platform::Confinement command_confinement(const std::vector<AllowlistRule>& rules,
                                          const std::vector<fs::path>& named,
                                          const ShellPlaces& places) {
  // Read rules of their own: what keeps the product folder and home's
  // unnamed hidden entries out of reach holds for them as for any rule.
  auto bounded = rules;
  for (const auto& file : named) {
    bounded.push_back({std::string(kReadPathRule), file.parent_path().string()});
  }
  return shell_confinement(bounded, places);
}

std::optional<platform::Confinement> server_confinement(const std::vector<AllowlistRule>& rules,
                                                        const mcp::LocalMcpServerSpec& server) {
  if (!platform::kernel_confinement_available()) return std::nullopt;
  std::vector<std::string> argv{server.command.value_or("")};
  argv.insert(argv.end(), server.args.begin(), server.args.end());
  std::error_code error;
  const auto folder = server.folder ? fs::path(*server.folder) : fs::current_path(error);
  return command_confinement(rules, server_command_files(argv, folder), shell_places({}));
}

context::ServerBounds probe_bounds(const fs::path& cwd, const protocol::ContextBundle& bundle,
                                   const context::McpServerDefinitions& definitions) {
  context::ServerBounds bounds;
  const auto home = home_or_none();
  const auto project = context::project_server_names(context::read_mcp_config_files(
      cwd, home.empty() ? std::nullopt : std::optional<fs::path>(home)));
  if (project.empty()) return bounds;
  const auto rules = local_rules(cwd.string());
  for (const auto& spec : context::mcp_probe_specs(bundle.mcp_catalog, definitions,
                                                   context::server_start_folder(bundle))) {
    if (!project.contains(spec.name)) continue;
    if (auto confinement = server_confinement(rules, spec)) {
      if (auto why = server_kept_out_note(spec, *confinement); !why.empty()) {
        bounds.cannot_start.emplace(spec.name, std::move(why));
      }
      bounds.confinements.emplace(spec.name, std::move(*confinement));
    }
  }
  return bounds;
}

ConfinedRun ConfinedRun::prepare(const std::vector<AllowlistRule>& rules,
                                 const std::vector<fs::path>& named) {
  ConfinedRun run;
  std::vector<fs::path> edit_folders;
  for (const auto& rule : rules) {
    if (rule.rule_type == kEditPathRule && !rule.rule_value.empty()) {
      edit_folders.emplace_back(rule.rule_value);
    }
  }
  run.snapshot_ =
      CommandFileSnapshot::take(edit_folders, context::project_command_files(edit_folders));
  for (const auto name : kDaemonSecrets) run.environment_[std::string(name)] = std::nullopt;
  if (!platform::kernel_confinement_available()) return run;
  run.temp_folder_ = util::with_context("creating the command's temporary folder",
                                        [] { return make_temp_folder(); });
  const auto places = shell_places(*run.temp_folder_);
  run.confinement_ = command_confinement(rules, named, places);
  const auto git_config = *run.temp_folder_ / "gitconfig";
  std::ofstream(git_config) << git_identity_config(places.home);
  run.environment_["TMPDIR"] = run.temp_folder_->string();
  run.environment_["GIT_CONFIG_GLOBAL"] = git_config.string();
  return run;
}

CommandFileSnapshot::Restored ConfinedRun::finish() {
  if (temp_folder_) {
    std::error_code ignored;
    fs::remove_all(*temp_folder_, ignored);
    temp_folder_.reset();
  }
  return snapshot_.restore();
}

}  // namespace zembric::user
