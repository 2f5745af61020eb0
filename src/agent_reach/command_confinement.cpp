#include "agent_reach/command_confinement.hpp"

#include <stdlib.h>

#include <fstream>
#include <system_error>
#include <utility>

#include "agent_reach/agent_environment.hpp"
#include "agent_reach/kept_out_program.hpp"
#include "agent_reach/own_servers.hpp"
#include "context/command_words.hpp"
#include "context/current_commands.hpp"
#include "context/project_commands.hpp"
#include "context/user_allowlist.hpp"
#include "util/error.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

namespace {

fs::path home_or_none() {
  return ReachPlaces::of_this_machine().home.written;
}

std::vector<fs::path> spelled_files(const std::vector<context::FileWord>& words) {
  std::vector<fs::path> files;
  for (const auto& word : words) files.push_back(word.path);
  return files;
}

fs::path make_temp_folder() {
  std::error_code error;
  auto base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "zembric-command-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) util::throw_os_error();
  return pattern;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// `name` and `email` of the [user] section, as plain values: anything quoted
// or escaped is left out rather than read wrongly.
void read_identity(const std::string& config, std::string& name, std::string& email) {
  bool in_user = false;
  std::size_t start = 0;
  while (start < config.size()) {
    auto end = config.find('\n', start);
    if (end == std::string::npos) end = config.size();
    const auto line = trimmed(std::string_view(config).substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      in_user = line == "[user]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_user || equals == std::string::npos) continue;
    const auto key = trimmed(std::string_view(line).substr(0, equals));
    const auto value = trimmed(std::string_view(line).substr(equals + 1));
    if (value.find_first_of("\"\\;#") != std::string::npos) continue;
    if (key == "name") name = value;
    if (key == "email") email = value;
  }
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[4096];
  while (in && text.size() < 65536) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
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
  return spelled_files(context::hook_file_words(command_line, folder, home_or_none()));
}

std::vector<fs::path> server_command_files(const std::vector<std::string>& argv,
                                           const fs::path& folder) {
  return spelled_files(context::server_file_words(argv, folder, home_or_none()));
}

std::optional<platform::Confinement> server_confinement(const std::vector<AllowlistRule>& rules,
                                                        const mcp::LocalMcpServerSpec& server) {
  if (!platform::kernel_confinement_available()) return std::nullopt;
  std::vector<std::string> argv{server.command.value_or("")};
  argv.insert(argv.end(), server.args.begin(), server.args.end());
  std::error_code error;
  const auto folder = server.folder ? fs::path(*server.folder) : fs::current_path(error);
  return AgentReach(rules).kernel_grants({}, server_command_files(argv, folder));
}

context::ServerBounds probe_bounds(const fs::path& cwd, const protocol::ContextBundle& bundle,
                                   const context::McpServerDefinitions& definitions) {
  context::ServerBounds bounds;
  const auto rules = local_rules(cwd.string());
  bounds.own_folder = own_server_folder(rules);
  bounds.environment = agent_environment(process_environment());
  const auto home = home_or_none();
  const auto project = context::project_server_names(context::read_mcp_config_files(
      cwd, home.empty() ? std::nullopt : std::optional<fs::path>(home)));
  if (project.empty()) return bounds;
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

ConfinedRun ConfinedRun::prepare(const AgentReach& reach, const std::vector<fs::path>& named) {
  ConfinedRun run;
  run.snapshot_ = reach.guard();
  run.environment_ = agent_environment(process_environment());
  if (!platform::kernel_confinement_available()) return run;
  run.temp_folder_ = util::with_context("creating the command's temporary folder",
                                        [] { return make_temp_folder(); });
  run.confinement_ = reach.kernel_grants(*run.temp_folder_, named);
  const auto git_config = *run.temp_folder_ / "gitconfig";
  std::ofstream(git_config) << git_identity_config(reach.places().home.written);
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

std::string git_identity_config(const fs::path& home) {
  std::string name;
  std::string email;
  if (!home.empty()) {
    read_identity(file_text(home / ".config" / "git" / "config"), name, email);
    read_identity(file_text(home / ".gitconfig"), name, email);
  }
  std::string config = "[user]\n";
  if (!name.empty()) config += "\tname = " + name + "\n";
  if (!email.empty()) config += "\temail = " + email + "\n";
  return config;
}

}  // namespace zembric::agent_reach
