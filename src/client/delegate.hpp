#pragma once
// One delegation from the console: submitted to the user daemon, its live
// output followed while the result is awaited, then the usage line and the
// saving against the direct API price. The chat runs the same routine once
// per turn, quietly, and answers the daemon's permission prompts meanwhile.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "client/client_context.hpp"
#include "core/daemon_config.hpp"

namespace zembric::client {

struct DelegationTurnRequest {
  // Present: billed to a warm chat session (chat_session.send); absent: a
  // delegation of its own (delegation.submit).
  std::optional<std::uint64_t> session_coin_budget;
  std::string prompt;  // sent unchanged
  std::string model;
  std::uint64_t max_coins = 0;
  std::uint64_t timeout_secs = 0;
  std::optional<std::string> session_id;
  std::optional<std::filesystem::path> cwd;
  // The service base for the saving lookup; absent: no lookup.
  std::optional<std::string> service_base;
  // The chat's form: "thinking..." instead of the submission lines.
  bool quiet = false;
};

// How far the live output has been shown: the offset to ask for next. It only
// moves forward, and only after the text before it was written, so output is
// neither repeated nor skipped when a poll fails or the follower stops.
struct OutputCursor {
  std::uint64_t offset = 0;
  // Lost relay connections the person was told of during this turn.
  std::uint64_t relay_drops_told = 0;
  // The daemon's notices of this turn the person was shown.
  std::size_t notices_told = 0;
  // The running-commands line last shown, and when a line of it was last
  // written where it cannot be rewritten in place.
  std::string running_shown;
  std::optional<std::chrono::steady_clock::time_point> running_line_at;
  // The phase the person last learnt the turn is in. A context question is
  // put only once a donor is matched, so it tells them as much: a look at
  // the phase that was slower than the question has nothing new to say.
  std::string phase_told;
};

// A relayed command of the turn that runs on the person's machine.
struct RunningSeen {
  std::string command;
  std::chrono::milliseconds elapsed{0};
};

// Commands run this long before the chat shows them.
inline constexpr std::chrono::seconds kRunningShownAfter{5};
// Where the line cannot be rewritten in place, it is written again this often.
inline constexpr std::chrono::seconds kRunningLineEvery{30};

// "running: npm run dev (1m 40s)": the commands that have run at least
// kRunningShownAfter, each on one line and cut short; empty when none has.
std::string running_status_text(const std::vector<RunningSeen>& running);

// Submits, follows and awaits one delegation. An error's message is the text
// for the user.
async::Task<void> run_delegate_command(
    DelegationTurnRequest request, ClientContext context,
    std::shared_ptr<OutputCursor> cursor = std::make_shared<OutputCursor>());

// Polls the live output every follow period until the delegation is done,
// printing phases (until output arrives) and output. Never fails.
async::Task<void> follow_delegation_progress(std::string delegation_id,
                                             std::shared_ptr<OutputCursor> cursor,
                                             ClientContext context);

struct PermissionPrompt {
  std::string call_id;
  std::string server_name;
  std::string tool_name;
  std::optional<std::string> rationale;
  // Whole seconds before the daemon denies it unanswered, when it says,
  // counted from when it said so.
  std::optional<std::uint64_t> seconds_left;
  std::chrono::steady_clock::time_point polled_at;
  // What the call is about ("command: git push"), and what an allow for
  // the session covers, as the daemon says.
  std::optional<std::string> about = std::nullopt;
  std::optional<std::string> session_covers = std::nullopt;
};

// One long poll of permission.next_pending (25 s). Nothing when nothing is
// pending or the answer is unusable; after a failed call, the retry pause
// first.
async::Task<std::optional<PermissionPrompt>> poll_permission_prompt(const ClientContext& context);

// A project's context that the user daemon holds back until someone says
// whether it may go with the delegation.
struct ContextConfirmation {
  std::string confirm_id;
  std::string project_key;
  // The project's stance: "prompt" asks at each new session whatever was
  // approved.
  std::string stance;
  bool drift_from_previous = false;
  nlohmann::json counts;
};

// One long poll of context.next_pending (25 s). Nothing when nothing is
// pending or the answer is unusable; after a failed call or an error answer,
// the retry pause first.
async::Task<std::optional<ContextConfirmation>> poll_context_confirmation(
    const ClientContext& context);

// What the person answered to a question.
struct QuestionAnswer {
  std::string decision;
  // The person left the turn (ended the chat, or started afresh): once the
  // decision is sent, the turn is given up.
  bool leave_turn = false;
};

// Asks the person about a prompt; returns the decision to send.
using AskPermission = std::function<async::Task<QuestionAnswer>(const PermissionPrompt&)>;
// The same for a context confirmation ("approve", "approve_once", "reject").
using AskContext = std::function<async::Task<QuestionAnswer>(const ContextConfirmation&)>;

// The turn and the permission polls side by side: each prompt is taken from
// the daemon (the take held while it is asked), goes to `ask`, and its
// decision to the daemon (a failed send prints "could not send permission
// decision: {}"), while the turn's own follower keeps printing. One question
// is asked at a time. When a question ends before the person answered
// (answered elsewhere, timed out, the turn over), `ask` is cancelled and a
// line of its own says what was decided. With `ask_context`, context
// confirmations are polled, asked and answered the same way; without it
// nobody polls them, so the daemon sees nobody to ask. Ends with the turn,
// its failure rethrown, or once an answer that leaves the turn is sent.
async::Task<void> run_delegation_with_permission_prompts(DelegationTurnRequest request,
                                                         ClientContext context, AskPermission ask,
                                                         AskContext ask_context = {});

struct DelegateOptions {
  std::optional<std::string> prompt;  // standard input when absent
  std::string model;
  std::uint64_t max_coins = 0;
  std::uint64_t timeout_secs = 0;
};

// The `delegate` command: login ensured, user daemon ensured, the prompt
// read, then run_delegate_command.
async::Task<void> run_delegate(DelegateOptions options, core::DaemonConfig config,
                               ClientContext context = {});

}  // namespace zembric::client
