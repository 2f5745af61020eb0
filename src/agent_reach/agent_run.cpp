#include "agent_reach/agent_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

#include "agent_reach/agent_environment.hpp"
#include "agent_reach/command_confinement.hpp"
#include "agent_reach/git_settings.hpp"
#include "agent_reach/kept_out.hpp"
#include "agent_reach/shell_confinement.hpp"
#include "agent_reach/supervisor_place.hpp"
#include "platform/supervisor_program.hpp"
#include "util/error.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWordEnds = " \t\r\n;&|<>()";

// The word after a redirection at `at`, unquoted; nothing when any of it is
// left to the shell to make (a variable, a glob, a command's output). A
// leading "$HOME" or "$CLAUDE_PROJECT_DIR" (braced or not) is named in
// `variable` and left out of `text`.
struct Target {
  std::string text;
  std::string_view variable;
};

std::optional<Target> read_target(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  std::string text;
  bool plain = true;
  bool leading_variable = false;
  char quote = 0;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        text += c;
      }
      continue;
    }
    if (c == '\\' && at + 1 < line.size()) {
      text += line[++at];
      continue;
    }
    if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
      continue;
    }
    if (quote == '"' && c == '"') {
      quote = 0;
      continue;
    }
    if (quote == 0 && kWordEnds.find(c) != std::string_view::npos) break;
    if (c == '$' && text.empty()) {
      leading_variable = true;
    } else if (c == '$' || c == '`' ||
               (quote == 0 && std::string_view("*?[{").find(c) != std::string_view::npos &&
                !(leading_variable && text.size() == 1 && c == '{'))) {
      plain = false;
    }
    text += c;
  }
  if (!plain || text.empty()) return std::nullopt;
  Target target;
  if (leading_variable) {
    for (const std::string_view variable : {"HOME", "CLAUDE_PROJECT_DIR"}) {
      for (const auto& spelled :
           {"$" + std::string(variable), "${" + std::string(variable) + "}"}) {
        if (text.starts_with(spelled) &&
            (text.size() == spelled.size() || text[spelled.size()] == '/')) {
          target.variable = variable;
          target.text = text.substr(spelled.size());
        }
      }
    }
    if (target.variable.empty()) return std::nullopt;
    return target;
  }
  target.text = std::move(text);
  return target;
}

}  // namespace

std::string_view run_kind_name(RunKind kind) {
  switch (kind) {
    case RunKind::relayed_command:
      return "a relayed command";
    case RunKind::person_hook:
      return "the user's hook";
    case RunKind::project_hook:
      return "a project's hook";
    case RunKind::person_server:
      return "the user's MCP server";
    case RunKind::project_server:
      return "a project's MCP server";
  }
  return "a relayed command";
}

std::vector<fs::path> hook_output_files(std::string_view line, const fs::path& folder,
                                        const fs::path& home) {
  std::vector<fs::path> files;
  char quote = 0;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    if (quote) {
      if (c == quote) quote = 0;
      if (c == '\\' && quote == '"') ++at;
      continue;
    }
    if (c == '\\') {
      ++at;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c != '>') continue;
    // "<>" opens for reading too; ">>", ">|", "&>", "2>" all write a file;
    // ">&" names a descriptor.
    ++at;
    if (at < line.size() && (line[at] == '>' || line[at] == '|')) ++at;
    if (at < line.size() && line[at] == '&') continue;
    auto target = read_target(line, at);
    --at;
    if (!target) continue;
    auto text = target->text;
    if (target->variable.empty() && text.starts_with('/')) {
      files.push_back(fs::path(text).lexically_normal());
      continue;
    }
    fs::path base = folder;
    if (target->variable == "HOME") {
      base = home;
    } else if (target->variable.empty() && (text == "~" || text.starts_with("~/"))) {
      base = home;
      text.erase(0, 1);
    }
    if (base.empty()) continue;
    while (text.starts_with('/')) text.erase(0, 1);
    files.push_back((base / text).lexically_normal());
  }
  return files;
}

AgentRun AgentRun::prepare(const AgentReach& reach, RunKind kind,
                           const std::vector<fs::path>& named, const std::vector<fs::path>& output,
                           std::shared_ptr<CommandGuardMemory> guard_memory) {
  AgentRun run;
  run.kind_ = kind;
  const auto& row = protections_of(kind);
  if (row.ends_whole) {
    const auto& supervisor = platform::supervisor_program();
    if (const auto folder = writable_folder_holding(reach, supervisor); !folder.empty()) {
      run.exposed_supervisor_ = exposed_supervisor_notice(supervisor, folder);
      return run;
    }
  }
  if (row.guard) {
    run.snapshot_ = reach.guard(std::move(guard_memory));
    // It does not run: nothing more to prepare.
    if (!run.snapshot_->complete()) return run;
  }
  if (row.scrubbed_environment) run.bounds_.environment = agent_environment(process_environment());
  run.bounds_.ends_whole = row.ends_whole;
  // Without Landlock on this kernel nothing is confined: the word rules are
  // all that bounds a command, as the person was told when granting it.
  if (!row.kernel_grants || !platform::kernel_confinement_available()) return run;
  auto confinement =
      reach.kernel_grants({}, row.named_files ? named : std::vector<fs::path>{}, row.edits);
  if (row.output_files) {
    run.output_files_ = HookOutputFiles::open(reach, output);
    for (auto& file : run.output_files_.writable()) {
      confinement.writable_files.push_back(std::move(file));
    }
  }
  run.bounds_.confinement = std::move(confinement);
  if (row.own_temp_folder) {
    auto own = platform::OwnFolder::make("zembric-command-");
    std::ofstream(own->path() / "gitconfig") << confined_git_config(reach.places().home.written);
    run.bounds_.own_folder = std::move(own);
    run.bounds_.own_folder_variables = {{"TMPDIR", ""}, {"GIT_CONFIG_GLOBAL", "gitconfig"}};
  }
  return run;
}

CommandFileSnapshot::Restored AgentRun::finish() {
  bounds_.own_folder.reset();
  if (!snapshot_) return {};
  return snapshot_->restore();
}

std::string AgentRun::not_run_notice() const {
  if (supervisor_exposed()) return exposed_supervisor_;
  if (!snapshot_ || snapshot_->complete()) return {};
  return unwatched_notice(snapshot_->edit_folders());
}

std::string AgentRun::person_notice(const CommandFileSnapshot::Restored& restored) const {
  if (!protections().tells_person || !restored.tell_person()) return {};
  if (kind_ == RunKind::relayed_command) return restored_notice(restored);
  return restored_notice(restored,
                         fmt::format("A call of the agent's to {}", run_kind_name(kind_)));
}

std::string AgentRun::kept_out_note(std::string_view program, std::string_view path_variable,
                                    PathSearch search) const {
  if (protections().note == NoteTo::nobody || !bounds_.confinement) return {};
  return kept_out_program_note(program, path_variable, *bounds_.confinement, run_kind_name(kind_),
                               search);
}

}  // namespace zembric::agent_reach
