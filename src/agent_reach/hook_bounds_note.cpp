#include "agent_reach/hook_bounds_note.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent_reach/kept_out_path.hpp"
#include "agent_reach/kept_out_program.hpp"
#include "agent_reach/reach_paths.hpp"
#include "agent_reach/shell_confinement.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDenied = "Permission denied";
// A hook's command line shown in one line of the chat: its start.
constexpr std::size_t kCommandShown = 60;

bool any_holds(const std::vector<fs::path>& folders, const SpelledPath& path) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
    return folder_holds(spell_path(folder), path);
  });
}

std::string shown_command(std::string_view command) {
  std::string shown;
  for (const char c : command) shown += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  if (shown.size() > kCommandShown) {
    shown.resize(kCommandShown);
    shown += "...";
  }
  return shown;
}

}  // namespace

std::string hook_bounds_note(const platform::Confinement& confinement, const ReachPlaces& places,
                             std::string_view command, const fs::path& folder,
                             std::string_view failure, std::string_view path_variable) {
  const bool refused_start = failure.find("hook exited 126") != std::string_view::npos;
  if (failure.find(kDenied) == std::string_view::npos && !refused_start) return {};
  const auto& home = places.home.resolved;
  const auto hook = fmt::format("Your hook '{}'", shown_command(command));
  // Its program first: a hook runs through the shell, which goes on along
  // PATH past a match it may not run.
  if (const auto program = program_word(command)) {
    const auto found = find_program_on_path(*program, path_variable, confinement, places);
    if (found.kept_out() && found.runs.empty()) {
      return fmt::format("{} could not start: {}", hook,
                         person_program_note(*program, found, home));
    }
  }
  const auto denials = denials_in(failure, folder, 1);
  if (denials.empty()) return {};
  const auto& denied = denials.front();
  const auto path = spell_path(denied.path);
  if (any_holds(confinement.writable, path) ||
      std::any_of(
          confinement.writable_files.begin(), confinement.writable_files.end(),
          [&](const fs::path& file) { return spell_path(file).resolved == path.resolved; })) {
    return {};  // within its bounds: something else refused it
  }
  // Only its output says it was refused there: the note says it reports
  // it, and offers no rule for a hidden entry of home on its word.
  const auto shown = typed_path(path.resolved, home);
  if (places.in_product_folder(path)) {
    return fmt::format(
        "{} reports a permission error on {}: no hook may reach this program's own folder.", hook,
        shown);
  }
  const bool readable = any_holds(confinement.readable, path);
  if (denied.folder) {
    return fmt::format(
        "{} reports a permission error on {}, a folder its bounds do not let it make: a hook "
        "writes only the files its own command line sends its output to, and makes no folders.",
        hook, shown);
  }
  if (denied.creating || readable) {
    return fmt::format(
        "{} reports a permission error on {}, which its bounds do not let it write: a hook writes "
        "only the files its own command line sends its output to, so '>> {}' in the hook lets it "
        "write there.",
        hook, shown, shown);
  }
  // Reading or writing: the message does not say. What lets it read is a
  // read rule; what lets it write, its own command line.
  const auto writes = fmt::format(
      "a hook writes only the files its own command line sends its output to ('>> {}')", shown);
  if (!places.hidden_entry_of(path).empty()) {
    return fmt::format(
        "{} reports a permission error on {}, inside one of your home's hidden folders, which its "
        "bounds do not let it reach; no /allow is suggested for those; {}.",
        hook, shown, writes);
  }
  std::error_code error;
  const auto to_grant =
      fs::is_directory(path.resolved, error) ? path.resolved : path.resolved.parent_path();
  return fmt::format(
      "{} reports a permission error on {}, which its bounds do not let it reach: '/allow read {}' "
      "lets it read there; {}.",
      hook, shown, typed_path(to_grant, home), writes);
}

}  // namespace zembric::agent_reach
