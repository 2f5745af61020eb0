#include "client/delegate.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <string_view>
#include <variant>

#include "account/service_session.hpp"
#include "async/blocking.hpp"
#include "async/event.hpp"
#include "async/outcome.hpp"
#include "async/task_group.hpp"
#include "client/console_output.hpp"
#include "client/login_gate.hpp"
#include "client/user_messages.hpp"
#include "console/console_style.hpp"
#include "console/console_text.hpp"
#include "http/id_path.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zembric::client {
namespace {

using Json = nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::uint32_t kPermissionPollMs = 25000;

// A member of an object, or null when the value is no object or lacks it.
const Json& member(const Json& value, const char* key) {
  static const Json kNull;
  if (!value.is_object()) return kNull;
  const auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

std::optional<std::string> text_member(const Json& value, const char* key) {
  const auto& found = member(value, key);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const Json& value, const char* key) {
  const auto& found = member(value, key);
  if (!found.is_number_unsigned()) return std::nullopt;
  return found.get<std::uint64_t>();
}

std::optional<std::int64_t> signed_member(const Json& value, const char* key) {
  const auto& found = member(value, key);
  if (found.is_number_integer() && !found.is_number_unsigned()) return found.get<std::int64_t>();
  if (found.is_number_unsigned() && found.get<std::uint64_t>() <= INT64_MAX) {
    return static_cast<std::int64_t>(found.get<std::uint64_t>());
  }
  return std::nullopt;
}

// The reason of an error answer: its message text, "unknown error" otherwise.
std::string refusal_message(const ipc::RemoteRefusal& refusal) {
  return refusal.message.value_or("unknown error");
}

// The result of an answer, or null when it has none.
const Json& result_of(const ipc::RawAnswer& answer) {
  static const Json kNull;
  return answer.result ? *answer.result : kNull;
}

std::string shown(std::string_view service_text) {
  return console::strip_terminal_controls(service_text);
}

// Submits the turn: a turn of a warm chat session is billed to the session.
async::Task<ipc::RawAnswer> submit_turn(const DelegationTurnRequest& request,
                                        const ClientContext& context) {
  Json params = Json::object();
  params["prompt"] = request.prompt;
  params["model_requested"] = request.model;
  params["asker_id"] = context.asker_id;
  if (request.cwd) params["cwd"] = util::decode_utf8_lossy(request.cwd->native());
  if (request.session_coin_budget) {
    params["client_session_id"] = request.session_id ? Json(*request.session_id) : Json(nullptr);
    params["session_coin_budget"] = *request.session_coin_budget;
    co_return co_await call_user_daemon<ipc::method::ChatSessionSend>(context.daemon,
                                                                      std::move(params));
  }
  params["max_coins"] = request.max_coins;
  if (request.session_id) params["session_id"] = *request.session_id;
  co_return co_await call_user_daemon<ipc::method::DelegationSubmit>(context.daemon,
                                                                     std::move(params));
}

async::Task<void> pause_for(const ClientContext& context, std::chrono::milliseconds period) {
  co_await context.clock->sleep_until(context.clock->now() + period);
}

// The saving of a finished delegation, looked up on the service; nothing on
// any failure.
async::Task<void> print_saving(const ClientContext& context, std::string base,
                               std::string delegation_id) {
  try {
    const auto id = util::Uuid::parse(delegation_id);
    const account::ServiceSession session(base, account::stored_login(base, context.tokens));
    const auto answer =
        co_await session.send(http::Request{.path = http::path_with_id("/delegations/", id),
                                            .options = {.timeout = context.saving_lookup_timeout}});
    const auto body = Json::parse(answer.body);
    const auto saved = signed_member(body, "savedPercent");
    if (!saved || *saved <= 0) co_return;
    const auto reference = signed_member(body, "marketReferenceCoins");
    std::string tail;
    if (reference && *reference > 0) {
      tail = fmt::format(" (direct API price: about {} coins)", *reference);
    }
    print_note(console::paint_styled(fmt::format("saved {}% vs direct API", *saved),
                                     console::HIGHLIGHT_AMBER, false) +
               console::paint_styled(tail, console::MUTED_SLATE, false));
  } catch (const std::exception&) {
    // The saving is a courtesy: the delegation itself succeeded.
  }
}

constexpr std::string_view kRelayDroppedNote =
    "the relay connection dropped - reconnecting; the task goes on at the donor";

// Where a phase lies on the turn's way; a phase told is not told again, nor
// one before it that a slower look still found.
int phase_rank(std::string_view phase) {
  constexpr std::array<std::string_view, 3> kOrder{"matching", "connecting", "running"};
  const auto* at = std::find(kOrder.begin(), kOrder.end(), phase);
  return at == kOrder.end() ? 0 : static_cast<int>(at - kOrder.begin()) + 1;
}

std::string phase_message(std::string_view phase) {
  if (phase == "matching") return "finding a donor...";
  if (phase == "connecting") return "donor matched - opening the encrypted tunnel...";
  if (phase == "running") return "running on the donor...";
  return {};
}

// The text up to the end of its last whole character. The answer grows
// piece by piece: a character cut at a piece's end is shown with the next
// peek, whole, so that the cleaning of controls sees it whole too.
std::string_view whole_characters(std::string_view text) {
  std::size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 4 && util::is_continuation_byte(text[lead - 1])) --lead;
  if (lead == 0) return text;
  --lead;
  if (util::sequence_length_from_lead(text[lead]) > text.size() - lead) {
    return text.substr(0, lead);
  }
  return text;
}

// Prints what a peek answered past the cursor and moves the cursor; false
// once the delegation is done.
bool take_output(const Json& result, OutputCursor& cursor) {
  const bool done = member(result, "done") == Json(true);
  bool written = true;
  std::uint64_t kept_back = 0;
  if (const auto output = text_member(result, "output"); output && !output->empty()) {
    const auto whole = done ? std::string_view(*output) : whole_characters(*output);
    kept_back = output->size() - whole.size();
    if (!whole.empty()) written = show_answer(whole);
  }
  // Forward only, and only past text that reached the console: a failed
  // write asks for the same text again.
  if (const auto next = unsigned_member(result, "next_offset");
      next && written && *next >= cursor.offset + kept_back) {
    cursor.offset = *next - kept_back;
  }
  return !done;
}

// A donor that streamed nothing (a run that failed before the model spoke)
// still sent its answer with the result: without it the person would see an
// empty answer and never learn what happened.
void show_unstreamed_answer(const Json& result, const OutputCursor& cursor) {
  if (cursor.offset != 0) return;
  if (text_member(result, "status") != "ready") return;
  if (const auto answer = text_member(result, "result"); answer && !answer->empty()) {
    show_answer(*answer);
  }
}

// The daemon reconnects by itself and the donor's work goes on; the person
// only sees a turn that went quiet, so it is said why, once per drop, also
// when the answer came before the follower looked again.
void tell_relay_drops(const Json& result, OutputCursor& cursor) {
  const auto drops = unsigned_member(result, "relay_drops");
  if (!drops || *drops <= cursor.relay_drops_told) return;
  print_note(kRelayDroppedNote);
  cursor.relay_drops_told = *drops;
}

// What the daemon says the person must know (from the user's own machine,
// but naming paths an agent chose): each new one once, one line each.
void tell_notices(const Json& result, OutputCursor& cursor) {
  const auto& notices = member(result, "notices");
  if (!notices.is_array()) return;
  for (; cursor.notices_told < notices.size(); ++cursor.notices_told) {
    const auto& notice = notices[cursor.notices_told];
    if (notice.is_string()) {
      print_note(console::paint_styled(console::one_terminal_line(notice.get<std::string>()),
                                       console::HIGHLIGHT_AMBER, false));
    }
  }
}

// "42s", "1m 40s", "2h 5m".
std::string elapsed_text(std::chrono::milliseconds elapsed) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m {}s", secs / 60, secs % 60);
  return fmt::format("{}h {}m", secs / 3600, secs % 3600 / 60);
}

std::vector<RunningSeen> running_of(const Json& result) {
  std::vector<RunningSeen> seen;
  const auto& running = member(result, "running");
  if (!running.is_array()) return seen;
  for (const auto& entry : running) {
    const auto command = text_member(entry, "command");
    const auto elapsed = unsigned_member(entry, "elapsed_ms");
    if (command && elapsed) {
      seen.push_back({*command, std::chrono::milliseconds(static_cast<std::int64_t>(*elapsed))});
    }
  }
  return seen;
}

// While a command of the turn runs on, the person sees which and for how
// long: rewritten in place at a terminal, else a line now and then.
void tell_running(const Json& result, OutputCursor& cursor) {
  const auto text = running_status_text(running_of(result));
  if (text.empty()) {
    if (!cursor.running_shown.empty()) clear_status();
    cursor.running_shown.clear();
    cursor.running_line_at.reset();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const bool due =
      terminal ? text != cursor.running_shown
               : !cursor.running_line_at || now - *cursor.running_line_at >= kRunningLineEvery;
  if (!due) return;
  show_status(text);
  cursor.running_shown = text;
  cursor.running_line_at = now;
}

}  // namespace

std::string running_status_text(const std::vector<RunningSeen>& running) {
  constexpr std::size_t kCommandShown = 60;
  std::string text;
  for (const auto& command : running) {
    if (command.elapsed < kRunningShownAfter) continue;
    // The agent chose the words: one line, no terminal controls.
    auto words = console::one_terminal_line(command.command);
    if (util::count_code_points(words) > kCommandShown) {
      words = std::string(util::first_code_points(words, kCommandShown - 1)) + "\u2026";
    }
    text += fmt::format("{}{} ({})", text.empty() ? "running: " : ", ", words,
                        elapsed_text(command.elapsed));
  }
  return text;
}

async::Task<void> follow_delegation_progress(std::string delegation_id,
                                             std::shared_ptr<OutputCursor> cursor,
                                             ClientContext context) {
  for (;;) {
    co_await pause_for(context, context.follow_period);
    auto reply = co_await async::capture(call_user_daemon<ipc::method::DelegationPeekOutput>(
        context.daemon, {{"delegation_id", delegation_id}, {"offset", cursor->offset}}));
    if (!reply || !reply->result) continue;
    const Json& result = *reply->result;
    tell_relay_drops(result, *cursor);
    tell_notices(result, *cursor);
    tell_running(result, *cursor);
    if (cursor->offset == 0) {
      const auto phase = text_member(result, "phase");
      if (phase && phase_rank(*phase) > phase_rank(cursor->phase_told)) {
        if (const auto message = phase_message(*phase); !message.empty()) print_progress(message);
        cursor->phase_told = *phase;
      }
    }
    if (!take_output(result, *cursor)) co_return;
  }
}

async::Task<void> run_delegate_command(DelegationTurnRequest request, ClientContext context,
                                       std::shared_ptr<OutputCursor> cursor) {
  if (!request.quiet) print_muted("Submitting delegation...");
  auto submitted = co_await async::capture(submit_turn(request, context));
  if (!submitted) {
    throw util::Error(
        "could not connect to the user daemon IPC socket.\nMake sure `zembric-daemon --mode user` "
        "is running.",
        submitted.error());
  }
  const ipc::RawAnswer& answer = *submitted;
  if (answer.error) throw util::Error(describe_submission_error(refusal_message(*answer.error)));
  if (!answer.result) throw util::Error("delegation.submit: response missing 'result' field");
  const auto delegation_id = text_member(*answer.result, "delegation_id");
  if (!delegation_id) throw util::Error("delegation.submit: response missing 'delegation_id'");
  const auto id_text = shown(*delegation_id);
  const auto asked_cap = request.session_coin_budget.value_or(request.max_coins);
  const auto capped = unsigned_member(*answer.result, "capped_at_wallet");
  if (capped) {
    print_note(
        fmt::format("Your wallet has {} coins free, below the cap of {}: this {} is capped at "
                    "{} coins.",
                    *capped, asked_cap, request.session_coin_budget ? "chat" : "task", *capped));
  }

  if (request.quiet) {
    print_muted("thinking...");
  } else {
    const auto& result = *answer.result;
    print_muted(fmt::format("Delegation {} queued (estimated {}-{} coins, cap {})", id_text,
                            unsigned_member(result, "estimated_coins_low").value_or(0),
                            unsigned_member(result, "estimated_coins_high").value_or(0),
                            capped.value_or(request.max_coins)));
    print_muted(fmt::format("Waiting for result (timeout {}s)...", request.timeout_secs));
  }

  // The follower lives only while the result is awaited: the task group
  // stops it before the drain below reads where it got to.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto awaited = co_await async::with_task_group(
      executor, [&](async::TaskGroup& follower) -> async::Task<async::Outcome<ipc::RawAnswer>> {
        follower.spawn(follow_delegation_progress(*delegation_id, cursor, context));
        co_return co_await async::capture(call_user_daemon<ipc::method::DelegationAwaitResult>(
            context.daemon,
            {{"delegation_id", *delegation_id}, {"timeout_secs", request.timeout_secs}}));
      });
  if (!awaited) {
    throw util::Error("delegation.await_result IPC call failed", awaited.error());
  }

  auto drained = co_await async::capture(call_user_daemon<ipc::method::DelegationPeekOutput>(
      context.daemon, {{"delegation_id", *delegation_id}, {"offset", cursor->offset}}));
  clear_status();
  std::string phase;
  if (drained && drained->result) {
    phase = text_member(*drained->result, "phase").value_or("");
    tell_relay_drops(*drained->result, *cursor);
    tell_notices(*drained->result, *cursor);
    take_output(*drained->result, *cursor);
  }
  show_unstreamed_answer(result_of(*awaited), *cursor);
  show_answer("\n");

  const ipc::RawAnswer& outcome = *awaited;
  if (outcome.error) {
    throw util::Error("delegation.await_result failed: " + shown(refusal_message(*outcome.error)));
  }
  if (!outcome.result) {
    throw util::Error("delegation.await_result: response missing 'result' field");
  }
  const Json& result = *outcome.result;
  const auto status = text_member(result, "status").value_or("unknown");
  if (status == "pending") {
    throw util::Error(describe_unfinished_task(id_text, request.timeout_secs, shown(phase),
                                               capped.value_or(asked_cap)));
  }
  if (status == "failed") {
    throw util::Error(describe_task_failure(text_member(result, "failure_code").value_or("UNKNOWN"),
                                            text_member(result, "failure_reason").value_or("")));
  }
  if (status != "ready") {
    throw util::Error(
        fmt::format("Delegation {} returned unexpected status '{}'.", id_text, shown(status)));
  }
  const auto prompt_tokens = unsigned_member(result, "prompt_tokens");
  const auto completion_tokens = unsigned_member(result, "completion_tokens");
  if (prompt_tokens && completion_tokens) {
    print_muted(fmt::format("[exit {} | {} prompt + {} completion tokens | {} ms]",
                            signed_member(result, "exit_code").value_or(0), *prompt_tokens,
                            *completion_tokens,
                            unsigned_member(result, "duration_ms").value_or(0)));
  }
  if (request.service_base) {
    co_await print_saving(context, *request.service_base, *delegation_id);
  }
}

async::Task<std::optional<PermissionPrompt>> poll_permission_prompt(const ClientContext& context) {
  auto reply = co_await async::capture(call_user_daemon<ipc::method::PermissionNextPending>(
      context.daemon, {{"timeout_ms", kPermissionPollMs}, {"asker_id", context.asker_id}}));
  if (!reply) {
    co_await pause_for(context, context.permission_retry_pause);
    co_return std::nullopt;
  }
  const Json& prompt = member(result_of(*reply), "prompt");
  const auto call_id = text_member(prompt, "call_id");
  if (!call_id) co_return std::nullopt;
  co_return PermissionPrompt{.call_id = *call_id,
                             .server_name = text_member(prompt, "server_name").value_or(""),
                             .tool_name = text_member(prompt, "tool_name").value_or(""),
                             .rationale = text_member(prompt, "rationale"),
                             .seconds_left = unsigned_member(prompt, "seconds_left"),
                             .polled_at = std::chrono::steady_clock::now(),
                             .about = text_member(prompt, "about"),
                             .session_covers = text_member(prompt, "session_covers")};
}

async::Task<std::optional<ContextConfirmation>> poll_context_confirmation(
    const ClientContext& context) {
  auto reply = co_await async::capture(call_user_daemon<ipc::method::ContextNextPending>(
      context.daemon, {{"timeout_ms", kPermissionPollMs}, {"asker_id", context.asker_id}}));
  // A daemon that refuses the method would otherwise be asked again at once.
  if (!reply || reply->error) {
    co_await pause_for(context, context.permission_retry_pause);
    co_return std::nullopt;
  }
  const Json& prompt = member(result_of(*reply), "prompt");
  const auto confirm_id = text_member(prompt, "confirm_id");
  if (!confirm_id) co_return std::nullopt;
  co_return ContextConfirmation{
      .confirm_id = *confirm_id,
      .project_key = text_member(prompt, "project_key").value_or(""),
      .stance = text_member(prompt, "stance").value_or(""),
      .drift_from_previous = member(prompt, "drift_from_previous") == Json(true),
      .counts = member(prompt, "counts").is_object() ? member(prompt, "counts") : Json::object()};
}

namespace {

// One question the daemon holds for the person, or nothing pending.
using Question = std::variant<std::monostate, PermissionPrompt, ContextConfirmation>;

async::Task<Question> poll_questions(const ClientContext& context, bool with_context) {
  if (!with_context) {
    auto prompt = co_await poll_permission_prompt(context);
    co_return prompt ? Question(std::move(*prompt)) : Question();
  }
  auto first = co_await (poll_permission_prompt(context) || poll_context_confirmation(context));
  if (auto* prompt = std::get_if<0>(&first); prompt && *prompt) co_return std::move(**prompt);
  if (auto* confirm = std::get_if<1>(&first); confirm && *confirm) {
    co_return std::move(**confirm);
  }
  co_return Question();
}

void report_failed_send(const char* what, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    print_note(fmt::format("could not send {} decision: {}", what, e.what()));
  }
}

// What the chat says of each kind of question: its name, and what each
// decision the daemon went on with meant.
struct PermissionKind {
  using Take = ipc::method::PermissionTake;
  using Respond = ipc::method::PermissionRespond;
  static constexpr const char* name = "permission";
  static constexpr const char* title = "The permission request";
  static Json take_params(const PermissionPrompt& prompt) { return {{"call_id", prompt.call_id}}; }
  static Json respond_params(const PermissionPrompt& prompt, const std::string& decision) {
    return {{"call_id", prompt.call_id}, {"decision", decision}};
  }
  static std::string meaning(std::string_view decision) {
    if (decision == "allow_once") return "allowed once";
    if (decision == "allow_for_session") return "allowed for this session";
    return "denied";
  }
};

struct ContextKind {
  using Take = ipc::method::ContextTake;
  using Respond = ipc::method::ContextRespond;
  static constexpr const char* name = "context";
  static constexpr const char* title = "The context question";
  static Json take_params(const ContextConfirmation& confirm) {
    return {{"confirm_id", confirm.confirm_id}};
  }
  static Json respond_params(const ContextConfirmation& confirm, const std::string& decision) {
    return {{"confirm_id", confirm.confirm_id}, {"decision", decision}};
  }
  static std::string meaning(std::string_view decision) {
    if (decision == "approve") return "your project's context was sent, and this shape approved";
    if (decision == "approve_once") return "your project's context was sent this once";
    return "your project's context was not sent";
  }
};

std::string settled_by_text(std::string_view settled_by) {
  if (settled_by == "answered") return "answered elsewhere";
  if (settled_by == "timed_out") return "no answer in time";
  return "the turn ended";
}

// The line that says a question closed without the person's answer, on a
// line of its own after the question's prompt.
template <class Kind>
void print_closed(async::Outcome<ipc::RawAnswer>& held) {
  print_note("");
  const Json& outcome = held ? result_of(*held) : Json();
  const auto decision = text_member(outcome, "decision");
  const auto settled_by = text_member(outcome, "settled_by");
  if (!decision || !settled_by) {
    print_muted(
        fmt::format("{} is no longer open (answered elsewhere or timed out).", Kind::title));
    return;
  }
  print_muted(fmt::format("{} closed ({}): {}.", Kind::title, settled_by_text(*settled_by),
                          Kind::meaning(*decision)));
}

// The question's take, held while the person sees it: it ends when the
// question does, and its end before then tells the daemon nobody is asking.
struct HeldQuestion {
  async::Event ended;
  std::optional<async::Outcome<ipc::RawAnswer>> outcome;
};

template <class Kind>
async::Task<void> hold_question(Json params, ClientContext context,
                                std::shared_ptr<HeldQuestion> held) {
  held->outcome =
      co_await async::capture(call_user_daemon<typename Kind::Take>(context.daemon, params));
  held->ended.set();
}

// Takes the question, asks the person and sends the answer. The question
// lives only while the daemon waits for it: when it ends first (answered
// elsewhere, timed out, the turn over), the asking stops and the chat says
// what was decided. True when the person's answer leaves the turn.
template <class Kind, class Prompt, class Ask>
async::Task<bool> settle_question(const ClientContext& context, async::Event& turn_finished,
                                  const Prompt& prompt, const Ask& ask) {
  const auto held = std::make_shared<HeldQuestion>();
  const auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await async::with_task_group(
      executor, [&](async::TaskGroup& group) -> async::Task<bool> {
        group.spawn(hold_question<Kind>(Kind::take_params(prompt), context, held));
        auto first = co_await (ask(prompt) || held->ended.wait() || turn_finished.wait());
        if (first.index() == 2) {
          print_note("");
          print_muted(fmt::format("{} closed (the turn ended).", Kind::title));
          co_return false;
        }
        if (first.index() == 1) {
          print_closed<Kind>(*held->outcome);
          co_return false;
        }
        const auto answer = std::get<0>(std::move(first));
        auto sent = co_await async::capture(call_user_daemon<typename Kind::Respond>(
            context.daemon, Kind::respond_params(prompt, answer.decision)));
        if (!sent) {
          report_failed_send(Kind::name, sent.error());
          co_return answer.leave_turn;
        }
        if (!sent->error || answer.leave_turn) co_return answer.leave_turn;
        // The question closed before the answer reached it: say how.
        auto closed = co_await (held->ended.wait() || turn_finished.wait());
        if (closed.index() == 0) {
          print_closed<Kind>(*held->outcome);
        } else {
          print_muted(shown(refusal_message(*sent->error)));
        }
        co_return false;
      });
}

}  // namespace

async::Task<void> run_delegation_with_permission_prompts(DelegationTurnRequest request,
                                                         ClientContext context, AskPermission ask,
                                                         AskContext ask_context) {
  struct TurnState {
    async::Event finished;
    std::optional<async::Outcome<void>> outcome;
  };
  const auto turn = std::make_shared<TurnState>();
  const auto cursor = std::make_shared<OutputCursor>();
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await async::with_task_group(executor, [&](async::TaskGroup& group) -> async::Task<void> {
    group.spawn([](DelegationTurnRequest request, ClientContext context,
                   std::shared_ptr<TurnState> turn,
                   std::shared_ptr<OutputCursor> cursor) -> async::Task<void> {
      turn->outcome =
          co_await async::capture(run_delegate_command(std::move(request), context, cursor));
      turn->finished.set();
    }(std::move(request), context, turn, cursor));

    // One question at a time: another waits in the daemon's queue, its own
    // time running, until this one is settled.
    for (;;) {
      if (turn->outcome) co_return;
      auto next = co_await (turn->finished.wait() || poll_questions(context, bool(ask_context)));
      if (next.index() == 0) co_return;
      const auto& question = std::get<1>(next);
      // While the person decides, the turn's follower goes on.
      bool leave = false;
      if (const auto* prompt = std::get_if<PermissionPrompt>(&question)) {
        leave = co_await settle_question<PermissionKind>(context, turn->finished, *prompt, ask);
      } else if (const auto* confirm = std::get_if<ContextConfirmation>(&question)) {
        if (phase_rank(cursor->phase_told) < phase_rank("connecting")) {
          cursor->phase_told = "connecting";
        }
        leave =
            co_await settle_question<ContextKind>(context, turn->finished, *confirm, ask_context);
      }
      if (leave) co_return;
    }
  });
  // Left by the person before it ended: nothing to report of it.
  if (turn->outcome) turn->outcome->rethrow_if_failed();
}

async::Task<void> run_delegate(DelegateOptions options, core::DaemonConfig config,
                               ClientContext context) {
  co_await ensure_access_token(config.relay_url, context.tokens);
  auto started = co_await async::capture(ensure_user_daemon_running(context.daemon, std::nullopt));
  if (!started) throw util::Error("starting user daemon", started.error());

  std::string prompt;
  if (options.prompt) {
    prompt = *options.prompt;
  } else {
    prompt = co_await async::run_blocking([] {
      return util::with_context("reading prompt from stdin", [] {
        std::string text;
        char buffer[8192];
        for (;;) {
          const auto got = ::read(STDIN_FILENO, buffer, sizeof buffer);
          if (got == 0) break;
          if (got < 0) {
            if (errno == EINTR) continue;
            util::throw_os_error();
          }
          text.append(buffer, static_cast<std::size_t>(got));
        }
        if (!util::is_valid_utf8(text)) {
          throw util::Error("stream did not contain valid UTF-8");
        }
        return text;
      });
    });
  }
  if (util::trim_white_space(prompt).empty()) {
    throw util::Error("prompt is empty — pass --prompt or pipe text to stdin");
  }
  co_await run_delegate_command(DelegationTurnRequest{.session_coin_budget = std::nullopt,
                                                      .prompt = std::move(prompt),
                                                      .model = std::move(options.model),
                                                      .max_coins = options.max_coins,
                                                      .timeout_secs = options.timeout_secs,
                                                      .session_id = std::nullopt,
                                                      .cwd = std::nullopt,
                                                      .service_base = config.relay_url,
                                                      .quiet = false},
                                std::move(context));
}

}  // namespace zembric::client
