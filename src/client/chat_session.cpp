#include "client/chat_session.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <vector>

#include "async/blocking.hpp"
#include "async/outcome.hpp"
#include "async/task_group.hpp"
#include "client/chat_session_state.hpp"
#include "client/console_output.hpp"
#include "client/context_question.hpp"
#include "client/delegate.hpp"
#include "client/login_gate.hpp"
#include "client/project_trust_prompt.hpp"
#include "client/question_answers.hpp"
#include "client/slash_commands.hpp"
#include "client/terminal_input.hpp"
#include "client/user_messages.hpp"
#include "console/console_style.hpp"
#include "console/console_text.hpp"
#include "context/context_selections.hpp"
#include "context/context_sync.hpp"
#include "context/user_allowlist.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zembric::client {
namespace {

using console::ACCENT_TEAL;
using console::HIGHLIGHT_AMBER;
using console::MUTED_SLATE;
using console::paint_styled;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::uint64_t kChatIdleSecs = 600;

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

context::UserAllowlist from_web(const context::AllowlistResp& web) {
  return {web.read_paths, web.edit_paths, web.bash_patterns};
}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

void add_lines(std::vector<std::string>& lines, std::string_view what,
               const std::vector<std::string>& local, const std::vector<std::string>& web) {
  for (const auto& entry : web) {
    if (std::find(local.begin(), local.end(), entry) == local.end()) {
      lines.push_back(fmt::format("  {}: {}", what, console::strip_terminal_controls(entry)));
    }
  }
}

// The service's copy of a setting may narrow what the agent gets on this
// machine, never widen it by itself: what it would open up is shown, and only
// the person here can agree, at a terminal.
async::Task<bool> agrees_to_widening(const ChatEnvironment& environment, std::string_view heading,
                                     const std::vector<std::string>& lines) {
  print_muted(heading);
  for (const auto& line : lines) print_note(line);
  if (!stdin_is_terminal()) co_return false;
  print_prompt(paint_styled("Apply them here? [y/N]: ", MUTED_SLATE, false));
  auto answer = co_await async::capture(read_input_line(environment));
  if (!answer || !*answer) co_return false;
  const auto word = std::string(util::trim_white_space(**answer));
  co_return word == "y" || word == "Y" || word == "yes" || word == "Yes";
}

// The service's copy of the travel choices replaces the local one, except
// that what this machine keeps home stays home unless the person agrees.
async::Task<void> sync_selections(const ChatEnvironment& environment,
                                  const context::ContextSettings& pulled) {
  const auto released = context::selections_released(context::load_context_selections(), pulled);
  std::set<std::string> agreed;
  if (!released.empty()) {
    std::vector<std::string> lines;
    for (const auto& key : released) {
      lines.push_back("  " + console::strip_terminal_controls(key));
    }
    if (co_await agrees_to_widening(
            environment, "The web settings would send what you keep on this machine:", lines)) {
      agreed.insert(released.begin(), released.end());
    } else {
      print_muted("Kept them on this machine - change what travels in the web settings.");
    }
  }
  context::save_context_selections_keeping_home(pulled, agreed);
}

// The service's copy of the allowlist replaces the local one when it only
// narrows it: the service must not grant itself access to this machine.
async::Task<void> sync_allowlist(const ChatEnvironment& environment,
                                 const context::ContextSettings& settings) {
  const auto local = context::load_user_allowlist();
  const auto web = from_web(settings.allowlist);
  if (web == local) co_return;
  if (allowlist_widens(local, web)) {
    std::vector<std::string> added;
    add_lines(added, "read/edit", local.read_paths, web.read_paths);
    add_lines(added, "edit", local.edit_paths, web.edit_paths);
    add_lines(added, "bash matching", local.bash_patterns, web.bash_patterns);
    if (!co_await agrees_to_widening(
            environment,
            "The web settings would give the agent more access on this machine:", added)) {
      print_muted("Kept your local file/shell access - run /allow to change it.");
      co_return;
    }
  }
  try {
    context::save_user_allowlist(web);
  } catch (const std::exception&) {
    co_return;
  }
  print_muted("file/shell access updated from the web - run /allow to review");
}

async::Task<void> sync_with_service(const ChatEnvironment& environment) {
  print_muted("syncing your tools + settings...");
  const auto base = environment.config.relay_url;
  (void)co_await async::capture(context::push_context_catalog(base));
  auto settings = co_await async::capture(context::fetch_context_settings(base));
  if (settings) co_await sync_selections(environment, *settings);
  auto again = co_await async::capture(context::fetch_context_settings(base));
  if (again) co_await sync_allowlist(environment, *again);
}

// What the turn's asker hands on: the answer's decision, and what the person
// asked for beyond it.
QuestionAnswer handed_on(ChatSessionState& state, QuestionReply reply) {
  if (reply.signalled) state.interrupted = true;
  const bool leave = reply.signalled || reply.then.has_value();
  state.after_turn = std::move(reply.then);
  return {.decision = std::move(reply.decision), .leave_turn = leave};
}

async::Task<QuestionAnswer> ask_permission(ChatSessionState& state,
                                           const ChatEnvironment& environment,
                                           const PermissionPrompt& prompt) {
  // Names and the rationale come from the donor's side: one line each, so
  // that they cannot print lines of their own above the question.
  const auto clean = [](std::string_view text) { return console::one_terminal_line(text); };
  print_note("");
  print_note(fmt::format(
      "{} {} {}{}", paint_styled("The agent wants to use", HIGHLIGHT_AMBER, false),
      paint_styled(clean(prompt.tool_name), ACCENT_TEAL, false),
      paint_styled(fmt::format("(via {})", clean(prompt.server_name)), MUTED_SLATE, false),
      prompt.rationale
          ? paint_styled(fmt::format(": {}", clean(*prompt.rationale)), MUTED_SLATE, false)
          : std::string()));
  // What the call would do, as the daemon shows it, and what an allow for
  // the session would let through: the person decides on these.
  if (prompt.about) print_note("  " + paint_styled(clean(*prompt.about), ACCENT_TEAL, false));
  std::string session_told;
  std::vector<AnswerWord> words(kPermissionAnswers.words.begin(), kPermissionAnswers.words.end());
  QuestionAnswers answers = kPermissionAnswers;
  if (prompt.session_covers) {
    const auto covers = clean(*prompt.session_covers);
    print_note("  " + paint_styled(fmt::format("[s]ession allows {}", covers), MUTED_SLATE, false));
    session_told = fmt::format("Allowed: {}.", covers);
    for (auto& word : words) {
      if (word.decision == "allow_for_session") word.told = session_told;
    }
    answers.words = words;
  }
  // The countdown runs from when the daemon said it; shown again, the
  // question says the time left then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (prompt.seconds_left) {
    deadline = prompt.polled_at + std::chrono::seconds(*prompt.seconds_left);
  }
  const auto question = [deadline] {
    std::string left;
    if (deadline) {
      const auto remaining =
          std::chrono::ceil<std::chrono::seconds>(*deadline - std::chrono::steady_clock::now());
      left = fmt::format(" ({} s left)", std::max<std::int64_t>(remaining.count(), 0));
    }
    return paint_styled(fmt::format("Allow? [o]nce / [s]ession / [d]eny{}: ", left), MUTED_SLATE,
                        false);
  };
  print_prompt(question());
  co_return handed_on(state, co_await take_answer(*environment.input, answers, question));
}

async::Task<void> run_turn(ChatSessionState& state, const ChatEnvironment& environment,
                           std::string prompt) {
  auto started = co_await async::capture(
      ensure_user_daemon_running(environment.context.daemon, kChatIdleSecs));
  if (!started) {
    print_note(
        fmt::format("could not start the daemon: {}", util::outermost_message(started.error())));
    co_return;
  }
  co_await tell_commands_left_off(state);
  const auto begin = std::chrono::steady_clock::now();
  DelegationTurnRequest request{.session_coin_budget = state.session_coin_budget,
                                .prompt = std::move(prompt),
                                .model = state.model,
                                .max_coins = state.max_coins,
                                .timeout_secs = state.timeout_secs,
                                .session_id = state.client_session_id,
                                .cwd = state.cwd,
                                .service_base = std::nullopt,
                                .quiet = true};
  // Only a person at a terminal can answer; with input piped in, the daemon
  // sees nobody to ask and goes ahead with its own default.
  AskContext ask_context;
  state.context_kept_home = false;
  if (stdin_is_terminal()) {
    ask_context = [&state, &environment](
                      const ContextConfirmation& confirmation) -> async::Task<QuestionAnswer> {
      auto reply = co_await ask_context_confirmation(environment, confirmation);
      if (reply.decision == kContextAnswers.no_decision) state.context_kept_home = true;
      co_return handed_on(state, std::move(reply));
    };
  }
  state.turn_sent = true;
  // Lines typed while the turn runs go to the question shown at the time, or
  // wait for the chat.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto turn = co_await async::with_task_group(
      executor, [&](async::TaskGroup& reader) -> async::Task<async::Outcome<void>> {
        reader.spawn(environment.input->route_lines());
        co_return co_await async::capture(run_delegation_with_permission_prompts(
            std::move(request), environment.context,
            [&state, &environment](const PermissionPrompt& prompt) {
              return ask_permission(state, environment, prompt);
            },
            std::move(ask_context)));
      });
  // Abandoned (a signal, or a command given at a question): nothing more to
  // say of it.
  if (state.interrupted || state.after_turn) co_return;
  if (!turn && state.context_kept_home) {
    print_muted("The turn was not sent.");
    co_return;
  }
  if (!turn) {
    print_error_line("turn failed: " + util::outermost_message(turn.error()));
    co_return;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
  print_muted(fmt::format("[{} | {:.1f}s | /help for commands]",
                          console::strip_terminal_controls(model_display_text(state.model)),
                          elapsed.count()));
}

async::Task<void> end_chat(ChatSessionState& state, const ChatEnvironment& environment) {
  co_await settle_chat_session(state, environment);
  print_muted("Session ended.");
}

bool is_exit_word(std::string_view line) {
  return line == "exit" || line == "quit";
}

// Carries out one line of the chat; false when it ends the chat.
async::Task<bool> take_chat_line(ChatSessionState& state, const ChatEnvironment& environment,
                                 std::string line) {
  if (line.empty()) co_return true;
  if (is_exit_word(line)) co_return false;
  if (line.starts_with('/')) {
    co_return co_await run_slash_command(line, state, environment) != AfterCommand::end_chat;
  }
  co_await run_turn(state, environment, std::move(line));
  if (state.interrupted) co_return false;
  // What the person typed at the turn's question, now that the turn is left.
  if (auto then = std::exchange(state.after_turn, std::nullopt)) {
    co_return co_await take_chat_line(state, environment, std::move(*then));
  }
  co_return true;
}

// The chat's lines, one at a time, until the person ends it or the input
// does.
async::Task<void> chat_loop(ChatSessionState& state, const ChatEnvironment& environment) {
  for (;;) {
    print_prompt(paint_styled("›", ACCENT_TEAL, true) + " ");
    auto read = co_await async::capture(environment.input->next_chat_line());
    if (!read) throw util::Error("reading stdin", read.error());
    if (!read->text) co_return;
    // A line typed while the last turn ran is shown where it now takes
    // effect.
    if (read->typed_earlier) print_note(console::one_terminal_line(*read->text));
    if (!co_await take_chat_line(state, environment,
                                 std::string(util::trim_white_space(*read->text)))) {
      co_return;
    }
  }
}

// Completes at the signal that ends the chat, which abandons what the chat
// was doing. A question shown at the time takes the signal as its no and
// ends the chat itself once the no is sent; a second Ctrl-C ends it at once.
// (A closing terminal may send its SIGHUP twice, once through the launcher:
// the second changes nothing.)
async::Task<void> ended_by_signal(boost::asio::signal_set& signals, ChatSessionState& state,
                                  ChatInput& input) {
  bool question_told = false;
  for (;;) {
    auto next = co_await (signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                          input.signal_left_over());
    if (next.index() == 1) {
      state.interrupted = true;
      co_return;
    }
    auto [error, number] = std::get<0>(next);
    if (error) throw boost::system::system_error(error);
    // The terminal is gone: nobody is left to read what the chat would say.
    if (number == SIGHUP) stop_printing();
    if (!state.interrupted && input.signal_question()) {
      question_told = true;
      continue;
    }
    if (question_told && number != SIGINT && !state.interrupted) continue;
    state.interrupted = true;
    co_return;
  }
}

}  // namespace

std::optional<std::uint64_t> warm_session_budget(std::optional<std::string_view> switch_value,
                                                 std::optional<std::string_view> budget_value,
                                                 std::uint64_t max_coins) {
  if (switch_value && (*switch_value == "0" || *switch_value == "no" || *switch_value == "off" ||
                       *switch_value == "false")) {
    return std::nullopt;
  }
  if (budget_value) {
    std::string_view digits = *budget_value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t parsed = 0;
    // from_chars refuses signs, spaces and overflow; the whole text must be
    // digits.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size() &&
        parsed != 0) {
      return parsed;
    }
  }
  return std::max<std::uint64_t>(max_coins, 100);
}

bool allowlist_widens(const context::UserAllowlist& local, const context::UserAllowlist& web) {
  const auto adds = [](const std::vector<std::string>& mine,
                       const std::vector<std::string>& theirs) {
    return std::any_of(theirs.begin(), theirs.end(), [&](const std::string& entry) {
      return std::find(mine.begin(), mine.end(), entry) == mine.end();
    });
  };
  return adds(local.read_paths, web.read_paths) || adds(local.edit_paths, web.edit_paths) ||
         adds(local.bash_patterns, web.bash_patterns);
}

async::Task<void> run_chat_session(core::DaemonConfig config, ChatOptions options,
                                   ClientContext context) {
  // The user daemon it starts needs a login of its own to reach the relay.
  auto token = co_await ensure_access_token(config.relay_url, context.tokens);
  util::wipe(token);
  auto started = co_await async::capture(ensure_user_daemon_running(context.daemon, kChatIdleSecs));
  if (!started) throw util::Error("starting user daemon", started.error());

  ChatSessionState state{.model = options.model,
                         .client_session_id = util::Uuid::v4().to_string(),
                         .session_coin_budget = std::nullopt,
                         .max_coins = options.max_coins,
                         .timeout_secs = options.timeout_secs,
                         .cwd = std::nullopt};
  std::error_code ec;
  if (auto here = std::filesystem::current_path(ec); !ec) state.cwd = std::move(here);
  state.session_coin_budget =
      warm_session_budget(environment_text("ZEMBRIC_CHAT_SESSION"),
                          environment_text("ZEMBRIC_CHAT_SESSION_BUDGET"), options.max_coins);

  const auto executor = co_await boost::asio::this_coro::executor;
  const ChatEnvironment environment{.config = std::move(config),
                                    .context = std::move(context),
                                    .input = std::make_shared<ChatInput>(
                                        std::make_shared<TerminalInput>(executor, STDIN_FILENO))};
  // A block pasted into the chat is one message, not a turn per line.
  const PasteMarking paste_marking;
  print_chat_banner(state.model, state.max_coins, state.session_coin_budget.has_value());
  if (state.cwd && !co_await async::run_blocking(
                       [folder = *state.cwd] { return context::chat_admits_own_folder(folder); })) {
    print_muted(
        "This chat runs in your home folder (or above it), so the agent may not read or edit "
        "files here. Share a folder with '/allow add <path>', or start the chat in a project "
        "folder.");
  }
  co_await sync_with_service(environment);
  co_await settle_project_trust(state, environment);

  // Ctrl-C, the terminal closing and SIGTERM end the chat as /exit does: a
  // running turn is abandoned, and the session is settled for what it used,
  // so no coins stay held. The set lives on while the chat settles, so a
  // second signal cannot cut the settling short.
  boost::asio::signal_set signals(executor, SIGINT, SIGHUP, SIGTERM);
  auto ended = co_await (async::capture(chat_loop(state, environment)) ||
                         ended_by_signal(signals, state, *environment.input));
  if (ended.index() == 1) print_note("");
  co_await end_chat(state, environment);
  if (auto* loop = std::get_if<0>(&ended)) loop->rethrow_if_failed();
}

}  // namespace zembric::client
