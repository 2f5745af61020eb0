#pragma once
// The result record of every IPC method. The dispatcher turns each into a
// JSON value, so objects go on the wire with their keys sorted at every
// depth; optional members without a value are left out, never null. The
// results that clients read back typed (hook and permission dispatch, the MCP
// catalog) read in the object and the positional array form.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "json/vocabulary.hpp"
#include "protocol/catalog_entries.hpp"
#include "protocol/decision_vocabularies.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::ipc {

enum class DaemonRunState { starting, running, paused, stopping, error };

constexpr std::array<std::string_view, 5> vocabulary_spellings(std::type_identity<DaemonRunState>) {
  return {"starting", "running", "paused", "stopping", "error"};
}

struct DaemonStatus {
  DaemonRunState state = DaemonRunState::running;
  std::string version;
  std::uint64_t tasks_completed = 0;
  std::uint8_t tasks_in_flight = 0;
  // Not finite: written as null.
  double coins_earned = 0.0;
  std::uint64_t uptime_secs = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

constexpr auto describe_record(std::type_identity<DaemonStatus>) {
  using R = DaemonStatus;
  return json::record<R>(
      "DaemonStatus", json::field("state", &R::state), json::field("version", &R::version),
      json::field("tasks_completed", &R::tasks_completed),
      json::field("tasks_in_flight", &R::tasks_in_flight),
      json::field("coins_earned", &R::coins_earned), json::field("uptime_secs", &R::uptime_secs),
      json::field("last_error", &R::last_error).skip_if_none());
}

struct RecentTask {
  util::Uuid id;
  std::string model;
  std::uint64_t tokens = 0;
  double coins = 0.0;
  double duration_secs = 0.0;
  util::Timestamp completed_at;
  friend bool operator==(const RecentTask&, const RecentTask&) = default;
};

constexpr auto describe_record(std::type_identity<RecentTask>) {
  using R = RecentTask;
  return json::record<R>("RecentTask", json::field("id", &R::id), json::field("model", &R::model),
                         json::field("tokens", &R::tokens), json::field("coins", &R::coins),
                         json::field("duration_secs", &R::duration_secs),
                         json::field("completed_at", &R::completed_at));
}

struct DelegationSubmitResult {
  util::Uuid delegation_id;
  std::uint64_t estimated_coins_low = 0;
  std::uint64_t estimated_coins_high = 0;
  std::uint64_t max_coins_cap = 0;
  // The delegation's state at submission, as the service names it.
  std::string state;
  // The cap the task was held under when the one asked for was above the
  // wallet's free coins.
  std::optional<std::uint64_t> capped_at_wallet;
  friend bool operator==(const DelegationSubmitResult&, const DelegationSubmitResult&) = default;
};

constexpr auto describe_record(std::type_identity<DelegationSubmitResult>) {
  using R = DelegationSubmitResult;
  return json::record<R>("DelegationSubmitResult", json::field("delegation_id", &R::delegation_id),
                         json::field("estimated_coins_low", &R::estimated_coins_low),
                         json::field("estimated_coins_high", &R::estimated_coins_high),
                         json::field("max_coins_cap", &R::max_coins_cap),
                         json::field("state", &R::state),
                         json::field("capped_at_wallet", &R::capped_at_wallet).skip_if_none());
}

// The three outcomes of awaiting a delegation, written as one object whose
// `status` names the outcome.
struct DelegationPending {
  friend bool operator==(const DelegationPending&, const DelegationPending&) = default;
};

constexpr auto describe_record(std::type_identity<DelegationPending>) {
  return json::record<DelegationPending>("DelegationPending");
}

struct DelegationReady {
  std::string result;
  std::int32_t exit_code = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const DelegationReady&, const DelegationReady&) = default;
};

constexpr auto describe_record(std::type_identity<DelegationReady>) {
  using R = DelegationReady;
  return json::record<R>("DelegationReady", json::field("result", &R::result),
                         json::field("exit_code", &R::exit_code),
                         json::field("prompt_tokens", &R::prompt_tokens),
                         json::field("completion_tokens", &R::completion_tokens),
                         json::field("duration_ms", &R::duration_ms));
}

struct DelegationFailed {
  std::string failure_code;
  std::string failure_reason;
  friend bool operator==(const DelegationFailed&, const DelegationFailed&) = default;
};

constexpr auto describe_record(std::type_identity<DelegationFailed>) {
  using R = DelegationFailed;
  return json::record<R>("DelegationFailed", json::field("failure_code", &R::failure_code),
                         json::field("failure_reason", &R::failure_reason));
}

struct DelegationAwaitOutcome {
  std::variant<DelegationPending, DelegationReady, DelegationFailed> outcome;
  friend bool operator==(const DelegationAwaitOutcome&, const DelegationAwaitOutcome&) = default;
};

// A relayed command of the delegation's turn that runs on this machine, and
// for how long it has run.
struct RunningCommand {
  std::string command;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const RunningCommand&, const RunningCommand&) = default;
};

constexpr auto describe_record(std::type_identity<RunningCommand>) {
  using R = RunningCommand;
  return json::record<R>("RunningCommand", json::field("command", &R::command),
                         json::field("elapsed_ms", &R::elapsed_ms));
}

struct DelegationOutputChunk {
  std::string output;
  std::uint64_t next_offset = 0;
  bool done = false;
  // "matching", "connecting", "running", "done" or "failed".
  std::optional<std::string> phase;
  // How many times the daemon's relay connection was lost while the
  // delegation's current turn was awaited: a count that grows while a client
  // follows it means the connection dropped under it.
  std::optional<std::uint64_t> relay_drops;
  // What the person must be told of the turn so far (a change to their
  // files that could not be undone), oldest first; the list only grows
  // during a turn.
  std::vector<std::string> notices;
  // Its relayed commands running now, the longest-running first.
  std::vector<RunningCommand> running;
  friend bool operator==(const DelegationOutputChunk&, const DelegationOutputChunk&) = default;
};

constexpr auto describe_record(std::type_identity<DelegationOutputChunk>) {
  using R = DelegationOutputChunk;
  return json::record<R>("DelegationOutputChunk", json::field("output", &R::output),
                         json::field("next_offset", &R::next_offset), json::field("done", &R::done),
                         json::field("phase", &R::phase).skip_if_none(),
                         json::field("relay_drops", &R::relay_drops).skip_if_none(),
                         json::field("notices", &R::notices).defaulted().skip_if_empty(),
                         json::field("running", &R::running).defaulted().skip_if_empty());
}

struct McpDispatchToolResult {
  bool success = false;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
  friend bool operator==(const McpDispatchToolResult&, const McpDispatchToolResult&) = default;
};

constexpr auto describe_record(std::type_identity<McpDispatchToolResult>) {
  using R = McpDispatchToolResult;
  return json::record<R>("McpDispatchToolResult", json::field("success", &R::success),
                         json::field("result", &R::result).skip_if_none(),
                         json::field("error", &R::error).skip_if_none());
}

struct McpGetCatalogResult {
  std::vector<protocol::McpServerEntry> servers;
  std::vector<protocol::HookEntry> hooks;
  friend bool operator==(const McpGetCatalogResult&, const McpGetCatalogResult&) = default;
};

constexpr auto describe_record(std::type_identity<McpGetCatalogResult>) {
  using R = McpGetCatalogResult;
  return json::record<R>("McpGetCatalogResult", json::field("servers", &R::servers),
                         json::field("hooks", &R::hooks).defaulted());
}

struct HookDispatchResult {
  protocol::HookDecision decision = protocol::HookDecision::allow;
  // Replacement tool arguments; null reads as none.
  std::optional<nlohmann::json> modified_args;
  std::optional<std::string> stderr_text;
  friend bool operator==(const HookDispatchResult&, const HookDispatchResult&) = default;
};

constexpr auto describe_record(std::type_identity<HookDispatchResult>) {
  using R = HookDispatchResult;
  return json::record<R>("HookDispatchResult", json::field("decision", &R::decision),
                         json::field("modified_args", &R::modified_args).skip_if_none(),
                         json::field("stderr", &R::stderr_text).skip_if_none());
}

struct PermissionDispatchResult {
  protocol::PermissionDecision decision = protocol::PermissionDecision::deny_once;
  std::optional<std::uint32_t> ttl_seconds;
  std::optional<std::string> reason;
  friend bool operator==(const PermissionDispatchResult&,
                         const PermissionDispatchResult&) = default;
};

constexpr auto describe_record(std::type_identity<PermissionDispatchResult>) {
  using R = PermissionDispatchResult;
  return json::record<R>("PermissionDispatchResult", json::field("decision", &R::decision),
                         json::field("ttl_seconds", &R::ttl_seconds).skip_if_none(),
                         json::field("reason", &R::reason).skip_if_none());
}

// A permission question waiting for the local user.
struct PendingPermissionPrompt {
  util::Uuid call_id;
  util::Uuid delegation_id;
  std::string server_name;
  std::string tool_name;
  std::optional<std::string> rationale;
  // Whole seconds left before the request is denied unanswered.
  std::optional<std::uint64_t> seconds_left = std::nullopt;
  // What the call is about, as a line of the question ("command: git push").
  std::optional<std::string> about = std::nullopt;
  // What an allow for the session covers, as the daemon keeps it ("search of
  // notes for the rest of this chat").
  std::optional<std::string> session_covers = std::nullopt;
  friend bool operator==(const PendingPermissionPrompt&, const PendingPermissionPrompt&) = default;
};

constexpr auto describe_record(std::type_identity<PendingPermissionPrompt>) {
  using R = PendingPermissionPrompt;
  return json::record<R>("PendingPermissionPrompt", json::field("call_id", &R::call_id),
                         json::field("delegation_id", &R::delegation_id),
                         json::field("server_name", &R::server_name),
                         json::field("tool_name", &R::tool_name),
                         json::field("rationale", &R::rationale).skip_if_none(),
                         json::field("seconds_left", &R::seconds_left).skip_if_none(),
                         json::field("about", &R::about).skip_if_none(),
                         json::field("session_covers", &R::session_covers).skip_if_none());
}

// The empty object when nothing is pending.
struct PermissionNextPendingResult {
  std::optional<PendingPermissionPrompt> prompt;
  friend bool operator==(const PermissionNextPendingResult&,
                         const PermissionNextPendingResult&) = default;
};

constexpr auto describe_record(std::type_identity<PermissionNextPendingResult>) {
  using R = PermissionNextPendingResult;
  return json::record<R>("PermissionNextPendingResult",
                         json::field("prompt", &R::prompt).skip_if_none());
}

// A context-bundle shipment waiting for the local user's confirmation.
struct PendingContextConfirm {
  util::Uuid confirm_id;
  util::Uuid delegation_id;
  std::string project_key;
  std::string shape_hash;
  // "auto_approve", "prompt" or "strict".
  std::string stance;
  bool drift_from_previous = false;
  nlohmann::json counts;
  friend bool operator==(const PendingContextConfirm&, const PendingContextConfirm&) = default;
};

constexpr auto describe_record(std::type_identity<PendingContextConfirm>) {
  using R = PendingContextConfirm;
  return json::record<R>(
      "PendingContextConfirm", json::field("confirm_id", &R::confirm_id),
      json::field("delegation_id", &R::delegation_id), json::field("project_key", &R::project_key),
      json::field("shape_hash", &R::shape_hash), json::field("stance", &R::stance),
      json::field("drift_from_previous", &R::drift_from_previous),
      json::field("counts", &R::counts));
}

struct ContextConfirmNextPendingResult {
  std::optional<PendingContextConfirm> prompt;
  friend bool operator==(const ContextConfirmNextPendingResult&,
                         const ContextConfirmNextPendingResult&) = default;
};

constexpr auto describe_record(std::type_identity<ContextConfirmNextPendingResult>) {
  using R = ContextConfirmNextPendingResult;
  return json::record<R>("ContextConfirmNextPendingResult",
                         json::field("prompt", &R::prompt).skip_if_none());
}

// How a question a client took ended: the decision its asker went on with,
// and what settled it: "answered" (by whichever client), "timed_out" (nobody
// had taken it in time) or "turn_ended" (its asker stopped waiting).
struct QuestionOutcome {
  std::string decision;
  std::string settled_by;
  friend bool operator==(const QuestionOutcome&, const QuestionOutcome&) = default;
};

constexpr auto describe_record(std::type_identity<QuestionOutcome>) {
  using R = QuestionOutcome;
  return json::record<R>("QuestionOutcome", json::field("decision", &R::decision),
                         json::field("settled_by", &R::settled_by));
}

struct ChatSessionSendResult {
  util::Uuid delegation_id;
  // The session's budget when the one asked for was above the wallet's free
  // coins (only ever on the first turn, which holds the budget).
  std::optional<std::uint64_t> capped_at_wallet;
  friend bool operator==(const ChatSessionSendResult&, const ChatSessionSendResult&) = default;
};

constexpr auto describe_record(std::type_identity<ChatSessionSendResult>) {
  using R = ChatSessionSendResult;
  return json::record<R>("ChatSessionSendResult", json::field("delegation_id", &R::delegation_id),
                         json::field("capped_at_wallet", &R::capped_at_wallet).skip_if_none());
}

// The coin settlement of an ended chat session; the empty object when
// nothing was reported.
struct ChatSessionSettlement {
  std::optional<std::int64_t> actual_coins_charged;
  std::optional<std::uint64_t> session_coin_budget;
  std::optional<std::int64_t> market_reference_coins;
  std::optional<std::int64_t> saved_percent;
  friend bool operator==(const ChatSessionSettlement&, const ChatSessionSettlement&) = default;
};

constexpr auto describe_record(std::type_identity<ChatSessionSettlement>) {
  using R = ChatSessionSettlement;
  return json::record<R>(
      "ChatSessionSettlement",
      json::field("actual_coins_charged", &R::actual_coins_charged).skip_if_none(),
      json::field("session_coin_budget", &R::session_coin_budget).skip_if_none(),
      json::field("market_reference_coins", &R::market_reference_coins).skip_if_none(),
      json::field("saved_percent", &R::saved_percent).skip_if_none());
}

struct IdleState {
  std::uint32_t active_delegations = 0;
  // Absent while a delegation is active.
  std::optional<std::uint64_t> idle_since_secs;
  friend bool operator==(const IdleState&, const IdleState&) = default;
};

constexpr auto describe_record(std::type_identity<IdleState>) {
  using R = IdleState;
  return json::record<R>("IdleState", json::field("active_delegations", &R::active_delegations),
                         json::field("idle_since_secs", &R::idle_since_secs).skip_if_none());
}

}  // namespace zembric::ipc

namespace zembric::json {

template <>
struct Codec<ipc::DelegationAwaitOutcome> {
  static ipc::DelegationAwaitOutcome read(Node& node, const ReadContext& context);
  static void write(Writer& writer, const ipc::DelegationAwaitOutcome& value);
};

}  // namespace zembric::json
