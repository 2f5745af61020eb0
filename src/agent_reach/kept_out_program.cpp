#include "agent_reach/kept_out_program.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include "agent_reach/shell_confinement.hpp"

namespace zembric::agent_reach {

std::string kept_out_program_note(std::string_view program, std::string_view path_variable,
                                  const platform::Confinement& confinement, std::string_view who,
                                  PathSearch search) {
  const auto found =
      find_program_on_path(program, path_variable, confinement, ReachPlaces::of_this_machine());
  if (!found.kept_out()) return {};
  if (search == PathSearch::shell && !found.runs.empty()) return {};
  if (found.to_grant.empty()) {
    return fmt::format("{} could not start: it is {}, which {} may never read", program,
                       found.first.string(), who);
  }
  const auto where = found.in_hidden_entry
                         ? fmt::format(", inside {}, one of the home folder's hidden folders",
                                       found.to_grant.string())
                         : std::string();
  return fmt::format(
      "{} could not start: it is {}{}, which {} may not read; the user can let it run with "
      "'/allow read {}'",
      program, found.first.string(), where, who, found.to_grant.string());
}

std::string inherited_path() {
  const char* path = ::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

std::string server_kept_out_note(const mcp::LocalMcpServerSpec& server,
                                 const platform::Confinement& confinement) {
  if (!server.command) return {};
  const auto path = server.env.find("PATH");
  return kept_out_program_note(*server.command,
                               path == server.env.end() ? inherited_path() : path->second,
                               confinement, "a project's MCP server", PathSearch::first_match);
}

}  // namespace zembric::agent_reach
