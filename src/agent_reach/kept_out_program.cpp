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

std::string typed_path(const std::filesystem::path& path, const std::filesystem::path& home) {
  if (!home.empty()) {
    const auto below = path.lexically_relative(resolve_existing_part(home));
    if (!below.empty() && *below.begin() != ".." && below != ".") return "~/" + below.string();
  }
  return path.string();
}

std::string person_program_note(std::string_view program, const ProgramOnPath& found,
                                const std::filesystem::path& home) {
  if (!found.kept_out()) return {};
  const auto hidden =
      fmt::format("inside {}, one of your home's hidden folders", typed_path(found.to_grant, home));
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
        found.in_hidden_entry ? "that folder" : "its folder", typed_path(found.to_grant, home));
  }
  return note;
}

std::optional<std::string> program_word(std::string_view command) {
  std::size_t start = 0;
  for (;;) {
    start = command.find_first_not_of(" \t", start);
    if (start == std::string_view::npos) return std::nullopt;
    auto end = command.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = command.size();
    const auto word = command.substr(start, end - start);
    if (word.find_first_of("\"'\\$`;&|<>(){}*?[]~#") != std::string_view::npos) {
      return std::nullopt;
    }
    if (word.find('=') == std::string_view::npos) return std::string(word);
    start = end;
  }
}

std::string inherited_path() {
  const char* path = ::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace zembric::agent_reach
