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

using console::HIGHLIGHT_AMBER;
using console::MUTED_SLATE;
using console::paint_styled;

async::Task<void> settle_project_trust(const ChatEnvironment& environment,
                                       std::optional<std::filesystem::path> cwd) {
  if (!cwd) co_return;
  auto check = co_await async::capture(
      async::run_blocking([cwd = *cwd] { return context::check_project_commands(cwd); }));
  if (!check || check->trusted) co_return;
  // Named, so that a command that changed since it was trusted (or a file
  // it would load did) is not simply missing from the chat.
  const auto left_out = fmt::format(
      "{} command(s) of this project stay off until trusted ({}); {}", check->commands.size(),
      context::project_command_labels(check->commands), context::project_trust_hint(*cwd));
  if (!context::stdin_is_terminal()) {
    print_muted(left_out);
    co_return;
  }
  print_note("");
  print_note(paint_styled(context::kProjectTrustIntro, HIGHLIGHT_AMBER, false));
  print_prompt(context::describe_project_commands(check->commands));
  print_prompt(paint_styled(context::kProjectTrustQuestion, MUTED_SLATE, false));
  auto answer = co_await async::capture(read_input_line(environment));
  if (!answer || !context::is_trust_answer(*answer)) {
    print_muted(left_out);
    co_return;
  }
  auto saved = co_await async::capture(
      async::run_blocking([key = check->project_key, digest = check->digest] {
        return context::save_project_trust(key, digest);
      }));
  if (!saved) {
    print_error_line("could not save the trust: " + util::outermost_message(saved.error()));
    co_return;
  }
  print_muted("Trusted: the project's commands may run in this chat.");
}

}  // namespace zembric::client
