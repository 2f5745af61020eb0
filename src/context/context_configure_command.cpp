#include "context/context_configure_command.hpp"

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "context/configure_prompts.hpp"
#include "context/context_shape.hpp"
#include "context/project_trust.hpp"
#include "core/version.hpp"
#include "util/error.hpp"

namespace zembric::context {
namespace {

async::Task<void> reset_entry(std::string project_key, std::shared_ptr<Console> console) {
  const auto [path, removed] = co_await async::run_blocking([project_key] {
    bool removed = false;
    auto path = update_context_prefs(
        [&](ContextPrefs& prefs) { removed = prefs.projects.erase(project_key) > 0; });
    return std::pair{path, removed};
  });
  if (removed) {
    console->out << fmt::format("cleared entry for {}; prefs at {}\n", project_key, path.string());
  } else {
    console->out << fmt::format("no entry for {} to clear; prefs at {}\n", project_key,
                                path.string());
  }
  console->out.flush();
}

bool any_exclusion(const ConfigureOptions& o) {
  return o.no_history || o.no_mcp || o.no_hooks || o.no_skills || o.no_slash_commands ||
         o.no_claude_md || o.no_user_global;
}

void apply_exclusions(const ConfigureOptions& o, ContextFilters& filters) {
  if (o.no_history) filters.include_history = false;
  if (o.no_mcp) filters.include_mcp_catalog = false;
  if (o.no_hooks) filters.include_hook_catalog = false;
  if (o.no_skills) filters.include_skills = false;
  if (o.no_slash_commands) filters.include_slash_commands = false;
  if (o.no_claude_md) filters.include_claude_md = false;
  if (o.no_user_global) filters.include_user_global_claude_md = false;
}

// The approval question. End of input is no answer: approving a shape on a
// closed input would grant what nobody chose.
bool ask_approval(Console& console) {
  const auto answer = ask_line(console, "Approve the current shape? [Y/n]: ");
  if (!answer) {
    throw util::Error(
        "no answer to \"Approve the current shape?\" (end of input); nothing saved — "
        "use --approve to approve without asking");
  }
  return answer->empty() || *answer == "y" || *answer == "Y";
}

// The commands of the project's own files run only once the user has
// trusted their exact list. Asked before the build, whose tool probe would
// start the project's servers; without a terminal nothing is trusted.
async::Task<void> settle_project_trust(std::filesystem::path project, bool interactive,
                                       std::shared_ptr<Console> console) {
  auto check = co_await async::run_blocking([project] { return check_project_commands(project); });
  if (check.trusted) co_return;
  const bool granted = co_await async::run_blocking([check, interactive, console] {
    if (!interactive) return false;
    console->out << project_trust_intro(check.commands) << "\n"
                 << describe_project_commands(check.commands) << changed_since_trusted_lines(check);
    return is_trust_answer(ask_line(*console, kProjectTrustQuestion));
  });
  if (!granted) {
    console->out << left_out_until_trusted(check) << "\n";
    console->out.flush();
    co_return;
  }
  const auto path = co_await async::run_blocking([key = check.project_key, digest = check.digest,
                                                  commands = written_commands(check.commands)] {
    return util::with_context("saving project-trust",
                              [&] { return save_project_trust(key, digest, commands); });
  });
  console->out << fmt::format("trusted the project's commands; saved to {}\n", path.string());
  console->out.flush();
}

struct Choices {
  ProjectEntry entry;
  bool approve = false;
};

// Every question, in order; nothing is saved when one fails.
Choices choose(const ConfigureOptions& options, bool interactive, Console& console,
               ProjectEntry entry, ContextStance default_stance,
               const protocol::ContextBundle& bundle) {
  Choices out;
  const auto current_stance = entry.stance.value_or(default_stance);
  if (options.stance) {
    entry.stance = parse_stance(*options.stance);
  } else if (interactive) {
    entry.stance = prompt_for_stance(console, current_stance);
  } else {
    entry.stance = current_stance;
  }
  if (any_exclusion(options)) {
    apply_exclusions(options, entry.filters);
  } else if (interactive) {
    entry.filters = prompt_for_filters(console, entry.filters, bundle);
  }
  out.approve = options.approve || (interactive && ask_approval(console));
  out.entry = std::move(entry);
  return out;
}

}  // namespace

async::Task<void> run_context_configure(ConfigureOptions options, bool interactive,
                                        std::shared_ptr<Console> console,
                                        ProjectBundleSource source) {
  const auto project = command_project_folder(options.cwd);
  const auto project_key = project_key_for_path(project);
  if (options.reset) {
    co_await reset_entry(project_key, console);
    co_return;
  }
  // An invalid stance fails before anything is built, asked or saved.
  if (options.stance) parse_stance(*options.stance);
  co_await settle_project_trust(project, interactive, console);

  const auto bundle = co_await source(ProjectBundleRequest{
      project, protocol::ClientInfo{"ctx-configure", std::string(core::kDaemonVersion), {}},
      std::nullopt, true});
  const auto shape_hash = compute_shape_hash(bundle);
  const auto prefs = load_context_prefs();
  const auto found = prefs.projects.find(project_key);
  const ProjectEntry current = found == prefs.projects.end() ? ProjectEntry{} : found->second;

  const auto choices = co_await async::run_blocking(
      [options, interactive, console, current, default_stance = prefs.default_stance, bundle] {
        return choose(options, interactive, *console, current, default_stance, bundle);
      });

  // The file is changed under its lock from what it holds now, so a change
  // another process saved since it was read above is kept.
  auto entry = choices.entry;
  if (choices.approve) {
    entry.approved_shape_hash = shape_hash;
    entry.last_approved_at = util::now_utc();
  }
  const auto path = co_await async::run_blocking([project_key, entry] {
    return util::with_context("saving context-prefs", [&] {
      return update_context_prefs(
          [&](ContextPrefs& prefs) { prefs.projects.insert_or_assign(project_key, entry); });
    });
  });

  console->out << fmt::format(
      "\nsaved context-prefs for {}\n"
      "  stance:           {}\n"
      "  approved shape:   {}\n"
      "  current shape:    {}\n"
      "  filters:          {}\n"
      "  file:             {}\n",
      project_key, stance_display_name(*entry.stance), entry.approved_shape_hash.value_or("(none)"),
      shape_hash, describe_filters(entry.filters), path.string());
  console->out.flush();
}

}  // namespace zembric::context
