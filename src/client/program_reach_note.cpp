#include "client/program_reach_note.hpp"

#include <vector>

#include "agent_reach/allowlist_rules.hpp"
#include "agent_reach/kept_out_program.hpp"
#include "agent_reach/reach.hpp"
#include "agent_reach/shell_confinement.hpp"

namespace zembric::client {
namespace fs = std::filesystem;

std::optional<std::string> program_reach_note(std::string_view program,
                                              const context::UserAllowlist& allowlist,
                                              const std::optional<fs::path>& chat_folder,
                                              std::string_view path_variable) {
  std::vector<agent_reach::AllowlistRule> rules;
  if (chat_folder && context::chat_admits_own_folder(*chat_folder)) {
    rules.push_back({std::string(agent_reach::kReadPathRule), chat_folder->string()});
    rules.push_back({std::string(agent_reach::kEditPathRule), chat_folder->string()});
  }
  for (const auto& path : allowlist.read_paths) {
    rules.push_back({std::string(agent_reach::kReadPathRule), path});
  }
  for (const auto& path : allowlist.edit_paths) {
    rules.push_back({std::string(agent_reach::kEditPathRule), path});
  }
  const agent_reach::AgentReach reach(std::move(rules));
  const auto found = agent_reach::find_program_on_path(program, path_variable,
                                                       reach.kernel_grants({}), reach.places());
  if (!found.kept_out()) return std::nullopt;
  return agent_reach::person_program_note(program, found, reach.places().home.resolved);
}

}  // namespace zembric::client
