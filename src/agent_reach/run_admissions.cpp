#include "agent_reach/run_admissions.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <system_error>
#include <utility>

#include "agent_reach/environment/agent_environment.hpp"
#include "agent_reach/own_server_bounds.hpp"
#include "agent_reach/own_servers.hpp"
#include "agent_reach/refusals/kept_out_program.hpp"
#include "context/command_words.hpp"
#include "context/current_commands.hpp"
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
  return chat_rules(cwd && context::chat_admits_own_folder(*cwd) ? cwd : std::nullopt, local);
}

std::vector<AllowlistRule> chat_rules(const std::optional<std::string>& own_folder,
                                      const context::UserAllowlist& local) {
  std::vector<AllowlistRule> rules;
  if (own_folder) {
    rules.push_back({kReadPathRule, *own_folder});
    rules.push_back({kEditPathRule, *own_folder});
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
  return spelled_files(context::hook_line_files(command_line, folder, home_or_none()).named);
}

std::vector<fs::path> server_command_files(const std::vector<std::string>& argv,
                                           const fs::path& folder,
                                           const std::map<std::string, std::string>& env) {
  return spelled_files(
      context::server_named_paths(argv, env, folder, context::StartFolder::placed, home_or_none()));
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
    admitted.named = server_command_files(argv, admitted.folder, server.env);
  }
  admitted.command = server.command.value_or("");
  const auto path = server.env.find("PATH");
  admitted.path_variable = path == server.env.end() ? inherited_path() : path->second;
  admitted.search = PathSearch::first_match;
  if (!project) {
    admitted.launcher_cache = launcher_cache_folder(admitted.command, server.env, home_or_none());
  }
  return admitted;
}

namespace {

// Whether `now` starts as `wanted` does: a folder this machine placed it
// in is its own to choose again.
bool same_start(const mcp::LocalMcpServerSpec& wanted, const mcp::LocalMcpServerSpec& now) {
  return now.command == wanted.command && now.args == wanted.args && now.env == wanted.env &&
         (wanted.placed_here || now.folder == wanted.folder);
}

AdmittedServer refused_server(std::string why) {
  AdmittedServer refused;
  refused.refused = std::move(why);
  return refused;
}

// Refused, and the person told in their own words.
AdmittedServer refused_server(OwnServerLine why) {
  auto refused = refused_server(std::move(why.agent));
  refused.person_refusal = std::move(why.person);
  return refused;
}

}  // namespace

AdmittedServer admit_server(const AgentReach& reach, const fs::path& folder,
                            const std::optional<fs::path>& chat_folder,
                            const mcp::LocalMcpServerSpec& wanted) {
  const auto current = context::current_commands(folder);
  const auto now = mcp::find_local_stdio_server(current.servers, wanted.name);
  if (!now || !same_start(wanted, *now)) {
    if (current.untrusted_servers.contains(wanted.name)) {
      return refused_server(
          context::changed_since_trusted(fmt::format("MCP server '{}'", wanted.name)));
    }
    return refused_server(fmt::format(
        "MCP server '{}' is no longer defined as it was when its bundle was built; it is not "
        "started",
        wanted.name));
  }
  AdmittedServer admitted;
  admitted.project = current.project_servers.contains(wanted.name);
  admitted.server = placed_server(wanted, reach.rules());
  // Kept from the person's own server, whatever way it would load from them.
  AgentFolders remembered;
  if (!admitted.project) {
    if (auto why = own_server_refusal(reach, admitted.server, chat_folder); !why.empty()) {
      return refused_server(std::move(why));
    }
    try {
      remembered = read_agent_folders(agent_folders_file(reach.places()));
    } catch (...) {
      return refused_server(unreadable_agent_folders_line(
          reach, admitted.server, util::error_chain_text(std::current_exception())));
    }
    if (const auto earlier = earlier_agent_folder(reach, admitted.server, remembered)) {
      const bool confined = platform::kernel_confinement_available();
      auto line = earlier_agent_folder_line(reach, admitted.server, *earlier, confined);
      if (!confined) return refused_server(std::move(line));
      admitted.project = true;
      admitted.person_note = std::move(line.person);
    }
  }
  admitted.run = server_admission(admitted.server, admitted.project);
  if (!admitted.project) admitted.run.remembered = std::move(remembered);
  return admitted;
}

RunAdmission hook_admission(const std::string& command, const fs::path& folder, bool project) {
  RunAdmission admitted;
  admitted.kind = project ? RunKind::project_hook : RunKind::person_hook;
  auto files = context::hook_line_files(command, folder, home_or_none());
  admitted.named = spelled_files(files.named);
  admitted.output = std::move(files.output);
  admitted.command = command;
  admitted.folder = folder;
  admitted.path_variable = inherited_path();
  admitted.search = PathSearch::shell;
  return admitted;
}

}  // namespace zembric::agent_reach
