#include "client/chat_session_state.hpp"

#include <fmt/format.h>

#include <utility>

#include "async/outcome.hpp"
#include "client/console_output.hpp"
#include "client/user_daemon_link.hpp"
#include "client/user_messages.hpp"
#include "console/console_style.hpp"
#include "console/console_text.hpp"
#include "ipc/methods.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace zembric::client {

using console::ACCENT_TEAL;
using console::MUTED_SLATE;
using console::paint_styled;

async::Task<void> settle_chat_session(ChatSessionState& state, const ChatEnvironment& environment) {
  if (!state.session_coin_budget || !state.turn_sent) co_return;
  auto settled = co_await async::capture(call_user_daemon<ipc::method::ChatSessionEnd>(
      environment.context.daemon, {{"client_session_id", state.client_session_id}}));
  if (!settled) {
    print_error_line("could not settle the session: " + util::outermost_message(settled.error()));
    co_return;
  }
  state.turn_sent = false;
  if (settled->error) {
    print_error_line(
        "could not settle the session: " +
        console::strip_terminal_controls(settled->error->message.value_or("unknown error")));
  } else if (settled->result) {
    print_session_settlement(*settled->result);
  }
}

async::Task<void> start_fresh_session(ChatSessionState& state, const ChatEnvironment& environment) {
  co_await settle_chat_session(state, environment);
  state.client_session_id = util::Uuid::v4().to_string();
  state.turn_sent = false;
}

async::Task<void> switch_chat_model(ChatSessionState& state, const ChatEnvironment& environment,
                                    std::string model) {
  co_await start_fresh_session(state, environment);
  state.model = std::move(model);
  print_note(
      fmt::format("{} {} {}", paint_styled("Switched to model", MUTED_SLATE, false),
                  paint_styled(console::strip_terminal_controls(model_display_text(state.model)),
                               ACCENT_TEAL, false),
                  paint_styled("(started a fresh session).", MUTED_SLATE, false)));
}

async::Task<std::optional<std::string>> read_input_line(const ChatEnvironment& environment) {
  co_return (co_await environment.input->next_chat_line()).text;
}

}  // namespace zembric::client
