#include "context/project_trust.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "context/bundle_files.hpp"
#include "context/context_prefs.hpp"
#include "context/state_file.hpp"
#include "context/trust_changes.hpp"
#include "core/paths.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "platform/profile_folder.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::context {
namespace {

constexpr std::string_view kProjectTrustLog = "zembric_daemon::project_trust";

ProjectTrust read_trust_text(std::string_view text) {
  return parse_state_json<ProjectTrust>(text);
}

std::string write_trust_text(const ProjectTrust& trust) {
  return json::write_text(trust, json::Style::indented);
}

}  // namespace

std::filesystem::path project_trust_path() {
  return core::product_file_path("project-trust.json");
}

ProjectTrust load_project_trust() {
  try {
    const auto text = core::read_settings_text(project_trust_path());
    return text ? read_trust_text(*text) : ProjectTrust{};
  } catch (...) {
    ZLOG_WARN(kProjectTrustLog, "failed to read project-trust — no project commands are trusted",
              {"error", util::error_chain_text(std::current_exception())});
    return {};
  }
}

bool trusts_project_commands(const ProjectTrust& trust, std::string_view project_key,
                             std::string_view digest) {
  const auto found = trust.projects.find(std::string(project_key));
  return found != trust.projects.end() && found->second.commands_digest == digest;
}

nlohmann::json written_commands(const std::vector<ProjectCommand>& commands) {
  return trust_record_of(commands);
}

std::filesystem::path save_project_trust(std::string_view project_key, std::string_view digest,
                                         nlohmann::json commands) {
  const auto path = project_trust_path();
  util::with_context(fmt::format("writing project-trust to {}", path.string()), [&] {
    update_state_file(path, kProjectTrustLog, ProjectTrust{}, &read_trust_text, &write_trust_text,
                      [&](ProjectTrust& trust) {
                        trust.projects.insert_or_assign(
                            std::string(project_key),
                            TrustedCommands{std::string(digest), util::now_utc(), commands});
                      });
  });
  return path;
}

ProjectCommandCheck check_project_commands(const std::filesystem::path& cwd) {
  std::optional<std::filesystem::path> home;
  try {
    home = platform::profile_folder();
  } catch (...) {
    // No home folder: every file found from cwd is the project's.
  }
  ProjectCommandCheck check;
  check.project_key = project_key_for_path(cwd);
  check.commands = find_project_commands(cwd, home);
  check.digest = project_commands_digest(check.commands);
  const auto trust = load_project_trust();
  check.trusted =
      check.commands.empty() || trusts_project_commands(trust, check.project_key, check.digest);
  if (!check.trusted) {
    const auto found = trust.projects.find(check.project_key);
    // A record without its list was trusted all the same.
    const auto trusted_list = found == trust.projects.end()      ? nlohmann::json()
                              : found->second.commands.is_null() ? nlohmann::json::object()
                                                                 : found->second.commands;
    check.changes = trust_changes(check.commands, trusted_list);
  }
  return check;
}

std::string project_trust_intro(const std::vector<ProjectCommand>& commands) {
  const auto own =
      std::find_if(commands.begin(), commands.end(),
                   [](const ProjectCommand& command) { return command.reaches.has_value(); });
  if (own == commands.end()) return std::string(kProjectTrustIntro);
  const auto yours = fmt::format(
      "your own settings define commands that reach {}, the folder the agent edits, so what it "
      "writes there would run in them:",
      visible_text(*own->reaches));
  const bool projects =
      std::any_of(commands.begin(), commands.end(),
                  [](const ProjectCommand& command) { return !command.reaches.has_value(); });
  if (projects) {
    return "This project's own files define commands that would run on this machine, and " + yours;
  }
  return "Y" + yours.substr(1);
}

bool is_trust_answer(const std::optional<std::string>& answer) {
  if (!answer) return false;
  const std::string word = util::ascii_lower(util::trim_white_space(*answer));
  return word == "y" || word == "yes";
}

std::string left_out_until_trusted(const ProjectCommandCheck& check) {
  if (check.trusted) return {};
  std::size_t servers = 0;
  std::size_t hooks = 0;
  for (const auto& command : check.commands) ++(command.kind == "hook" ? hooks : servers);
  const auto counted = [](std::size_t count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
  };
  std::string parts;
  if (servers > 0) parts = counted(servers, "MCP server", "MCP servers");
  if (hooks > 0) parts += (parts.empty() ? "" : " and ") + counted(hooks, "hook", "hooks");
  const bool one = servers + hooks == 1;
  auto text =
      fmt::format("{} of this project {} left out until you trust {}: `zembric context configure`",
                  parts, one ? "is" : "are", one ? "it" : "them");
  for (const auto& change : check.changes) text += "\n  " + change;
  return text;
}

std::string changed_since_trusted_lines(const ProjectCommandCheck& check) {
  std::string text;
  for (const auto& change : check.changes) {
    if (change.ends_with(": not trusted yet")) continue;
    text += "  " + change + "\n";
  }
  return text.empty() ? text : "Changed since you trusted them:\n" + text;
}

std::string project_trust_hint(const std::filesystem::path& cwd) {
  return fmt::format(
      "run 'zembric-daemon context configure' in {} on a terminal to review and trust them",
      path_text(cwd));
}

}  // namespace zembric::context
