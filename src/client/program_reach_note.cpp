#include "client/program_reach_note.hpp"

#include <fmt/format.h>

#include <vector>

#include "agent_reach/allowlist_rules.hpp"
#include "agent_reach/reach.hpp"
#include "agent_reach/shell_confinement.hpp"

namespace zembric::client {
namespace {

namespace fs = std::filesystem;

// `path` as the person would type it: "~/…" inside home.
std::string typed_form(const fs::path& path, const fs::path& home) {
  if (!home.empty()) {
    const auto below = path.lexically_relative(agent_reach::resolve_existing_part(home));
    if (!below.empty() && *below.begin() != ".." && below != ".") return "~/" + below.string();
  }
  return path.string();
}

}  // namespace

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
  const auto& home = reach.places().home.resolved;
  if (!found.kept_out()) return std::nullopt;
  const auto hidden =
      fmt::format("inside {}, one of your home's hidden folders", typed_form(found.to_grant, home));
  std::string note;
  if (program.find('/') == std::string_view::npos) {
    note = fmt::format("Your PATH finds '{}' at {}", program, found.first.string());
    if (found.in_hidden_entry) note += ", " + hidden;
  } else {
    note = fmt::format("'{}' is {}", program, found.in_hidden_entry ? hidden : "in a folder");
  }
  note += ", which confined commands cannot read: ";
  note += found.runs.empty() ? std::string("as things are, it cannot start.")
                             : fmt::format("they run {} instead.", found.runs.string());
  if (!found.to_grant.empty()) {
    note += fmt::format(
        " To let {} run, allow reading {}: '/allow read {}'.", found.runs.empty() ? "it" : "yours",
        found.in_hidden_entry ? "that folder" : "its folder", typed_form(found.to_grant, home));
  }
  return note;
}

}  // namespace zembric::client
