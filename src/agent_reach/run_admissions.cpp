#include "agent_reach/run_admissions.hpp"

#include <stdlib.h>

#include <system_error>
#include <utility>

#include "agent_reach/agent_environment.hpp"
#include "agent_reach/kept_out_program.hpp"
#include "context/command_words.hpp"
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

}  // namespace

std::vector<AllowlistRule> local_rules(const std::optional<std::string>& cwd,
                                       const context::UserAllowlist& local) {
  std::vector<AllowlistRule> rules;
  if (cwd && context::chat_admits_own_folder(*cwd)) {
    rules.push_back({kReadPathRule, *cwd});
    rules.push_back({kEditPathRule, *cwd});
  }
  for (const auto& path : local.read_paths) rules.push_back({kReadPathRule, path});
  for (const auto& path : local.edit_paths) rules.push_back({kEditPathRule, path});
  for (const auto& pattern : local.bash_patterns) {
    rules.push_back({kBashPatternRule, pattern});
  }
  return rules;
}

std::vector<AllowlistRule> local_rules(const std::optional<std::string>& cwd) {
  return local_rules(cwd, context::load_user_allowlist());
}

std::vector<fs::path> hook_command_files(const std::string& command_line, const fs::path& folder) {
  return spelled_files(context::hook_file_words(command_line, folder, home_or_none()));
}

std::vector<fs::path> server_command_files(const std::vector<std::string>& argv,
                                           const fs::path& folder) {
  return spelled_files(context::server_file_words(argv, folder, home_or_none()));
}

RunAdmission server_admission(const mcp::LocalMcpServerSpec& server, bool project) {
  RunAdmission admitted;
  admitted.kind = project ? RunKind::project_server : RunKind::person_server;
  admitted.name = server.name;
  std::error_code error;
  admitted.folder = server.folder ? fs::path(*server.folder) : fs::current_path(error);
  if (project) {
    std::vector<std::string> argv{server.command.value_or("")};
    argv.insert(argv.end(), server.args.begin(), server.args.end());
    admitted.named = server_command_files(argv, admitted.folder);
  }
  admitted.command = server.command.value_or("");
  const auto path = server.env.find("PATH");
  admitted.path_variable = path == server.env.end() ? inherited_path() : path->second;
  admitted.search = PathSearch::first_match;
  return admitted;
}

RunAdmission hook_admission(const std::string& command, const fs::path& folder, bool project) {
  RunAdmission admitted;
  admitted.kind = project ? RunKind::project_hook : RunKind::person_hook;
  admitted.named = hook_command_files(command, folder);
  admitted.output = hook_output_files(command, folder, home_or_none());
  admitted.command = command;
  admitted.folder = folder;
  admitted.path_variable = inherited_path();
  admitted.search = PathSearch::shell;
  return admitted;
}

}  // namespace zembric::agent_reach
