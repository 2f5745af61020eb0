#include "client/project_trust_prompt.hpp"

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "async/outcome.hpp"
#include "client/console_output.hpp"
#include "console/console_style.hpp"
#include "context/console_prompt.hpp"
#include "context/project_trust.hpp"
#include "util/error.hpp"

namespace zembric::client {
namespace {

using console::HIGHLIGHT_AMBER;
using console::MUTED_SLATE;
using console::paint_styled;

async::Task<async::Outcome<context::ProjectCommandCheck>> check_commands(
    const std::filesystem::path& cwd) {
  co_return co_await async::capture(
      async::run_blocking([cwd] { return context::check_project_commands(cwd); }));
}

// One line: which commands stay off and why, and how to trust them.
std::string left_off_line(const context::ProjectCommandCheck& check,
                          const std::filesystem::path& cwd) {
  std::string why;
  for (const auto& change : check.changes) why += (why.empty() ? "" : "; ") + change;
  return fmt::format("{} command(s) of this project stay off until trusted ({}); {}",
                     check.commands.size(), why, context::project_trust_hint(cwd));
}

}  // namespace

async::Task<void> settle_project_trust(ChatSessionState& state,
                                       const ChatEnvironment& environment) {
  if (!state.cwd) co_return;
  const auto& cwd = *state.cwd;
  auto check = co_await check_commands(cwd);
  if (!check || check->trusted) co_return;
  // Named, so that a command that changed since it was trusted (or a file
  // it would load did) is not simply missing from the chat.
  const auto left_off = left_off_line(*check, cwd);
  state.told_left_off = check->digest;
  if (!context::stdin_is_terminal()) {
    print_muted(left_off);
    co_return;
  }
  print_note("");
  print_note(paint_styled(context::project_trust_intro(check->commands), HIGHLIGHT_AMBER, false));
  print_prompt(context::describe_project_commands(check->commands));
  print_prompt(context::changed_since_trusted_lines(*check));
  print_prompt(paint_styled(context::kProjectTrustQuestion, MUTED_SLATE, false));
  auto answer = co_await async::capture(read_input_line(environment));
  if (!answer || !context::is_trust_answer(*answer)) {
    print_muted(left_off);
    co_return;
  }
  auto saved = co_await async::capture(
      async::run_blocking([key = check->project_key, digest = check->digest,
                           commands = context::written_commands(check->commands)] {
        return context::save_project_trust(key, digest, commands);
      }));
  if (!saved) {
    print_error_line("could not save the trust: " + util::outermost_message(saved.error()));
    co_return;
  }
  state.told_left_off.clear();
  print_muted("Trusted: the project's commands may run in this chat.");
}

async::Task<void> tell_commands_left_off(ChatSessionState& state) {
  if (!state.cwd) co_return;
  auto check = co_await check_commands(*state.cwd);
  if (!check || check->trusted || check->digest == state.told_left_off) co_return;
  state.told_left_off = check->digest;
  print_muted(left_off_line(*check, *state.cwd));
}

}  // namespace zembric::client
